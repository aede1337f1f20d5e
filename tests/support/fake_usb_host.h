#pragma once
// An in-process USB host for tests: the test decides which interfaces are attached, what each
// device answers and which call fails with which Windows error, and reads back what the code
// under test sent.
//
//   pxtest::FakeUsbHost host;
//   pxtest::ScopedUsbHosts hosts({&host});          // SetupAPI/CreateFileW see `host`
//   pxtest::FakeUsbDevice& dev = host.Attach(0x1d7c, 0x02b4, "fake-1");
//   dev.OnBulkOut([&](const std::vector<std::uint8_t>& sent) { dev.QueueIn(AnswerTo(sent)); });
//   ... run the code under test ...
//   EXPECT_EQ(dev.InTimeouts(), std::vector<std::uint32_t>{2000});
//
// Every member is thread safe. Callbacks run without the fake's lock held, so they may call
// back into the device (QueueIn from OnBulkOut is the usual command/answer model).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/usb_host/usb_host.h"

namespace pxtest {

// The calls a test can make fail. Enumerate fails for the whole host, the others per device.
enum class FakeCall { Enumerate, Open, GetDescriptor, BulkIn, BulkOut };

// One transfer as the device saw it, in call order (OUT and IN interleaved).
struct FakeTransfer {
    bool in = false;                 // true: BulkIn; false: BulkOut
    std::uint8_t endpoint = 0;       // e.g. 0x02 or 0x81
    std::uint32_t length = 0;        // the length the caller asked for
    std::uint32_t timeoutMs = 0;     // the time limit the backend was given (0 = none)
    std::vector<std::uint8_t> data;  // BulkOut: the bytes sent; BulkIn: the bytes delivered
    DWORD result = ERROR_SUCCESS;    // what the call returned
};

// One attached interface and the device behind it. Stays valid while its host lives (handles
// that are still open keep it alive beyond that).
class FakeUsbDevice {
  public:
    // What the code under test gets from BulkIn when no answer is queued and no handler is set.
    // Called with the endpoint, the caller's buffer and length and the time limit; returns the
    // Windows result and sets *transferred.
    using InHandler =
        std::function<DWORD(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t timeoutMs, std::uint32_t* transferred)>;
    // Sees every BulkOut that is not failed by Fail(); the transfer then succeeds in full.
    using OutObserver = std::function<void(const std::vector<std::uint8_t>& sent)>;

    FakeUsbDevice(const FakeUsbDevice&) = delete;
    FakeUsbDevice& operator=(const FakeUsbDevice&) = delete;

    const platform::UsbInterfaceInfo& Info() const { return info; }
    // The device interface path that SetupAPI reports for this interface.
    std::u16string Path() const;

    // --- What it answers ---

    // The bytes GET_DESCRIPTOR returns for (type, index), any language; a vector shorter than the
    // request gives a short answer. By default only the device descriptor (type 1, index 0)
    // exists: 18 bytes with this interface's vendor and product id. Unknown descriptors fail
    // with ERROR_GEN_FAILURE (the device stalls the request).
    void SetDescriptor(std::uint8_t type, std::uint8_t index, std::vector<std::uint8_t> bytes);

    // Queues one answer for a later BulkIn on any IN endpoint, consumed in order. An answer longer
    // than the caller's buffer delivers the first `length` bytes and drops the rest; a shorter one
    // is a short transfer that succeeds.
    void QueueIn(std::vector<std::uint8_t> answer);
    // Queues a BulkIn that fails with `error` (e.g. ERROR_GEN_FAILURE for a stall).
    void QueueInError(DWORD error);
    // Answers BulkIn from a callback once the queue is empty.
    void SetInHandler(InHandler handler);
    // Observes BulkOut; typically queues the answer to the command it sees.
    void OnBulkOut(OutObserver observer);

    // With nothing queued and no handler the device does not answer: BulkIn returns
    // ERROR_SEM_TIMEOUT at once, as the backend would after the time limit, without waiting.
    // A BulkIn without time limit (0) would hang on a real device; the fake returns
    // ERROR_SEM_TIMEOUT as well and counts it in UnboundedWaits() so a test can catch it.

    // --- Failures ---

    // Makes `call` (Open, GetDescriptor, BulkIn or BulkOut) fail with `error`: the first `skip`
    // calls behave normally, then `times` calls fail (ALWAYS: every later call). A later Fail
    // for the same call replaces the earlier plan. A failed BulkIn consumes no queued answer.
    static constexpr unsigned ALWAYS = ~0u;
    void Fail(FakeCall call, DWORD error, unsigned skip = 0, unsigned times = ALWAYS);

    // Makes SetupAPI's detail query for this interface fail (both the size query and the
    // second call, with ERROR_INVALID_DATA), as for a device that vanished between enumeration
    // and the query. It is still enumerated, so it keeps its member index. CreateFileW cannot
    // open it any more either.
    void FailDetailQuery();

    // --- What the code under test did ---

    std::vector<FakeTransfer> Transfers() const;
    // The payloads of the BulkOuts that succeeded, in order.
    std::vector<std::vector<std::uint8_t>> Written() const;
    // The time limit of every BulkIn, in order.
    std::vector<std::uint32_t> InTimeouts() const;
    std::vector<std::uint32_t> OutTimeouts() const;
    int OpenCount() const;           // successful Opens so far
    int OpenHandles() const;         // opened devices not yet released (CloseHandle/WinUsb_Free)
    int DescriptorRequests() const;  // GET_DESCRIPTOR calls, failed ones included
    int UnboundedWaits() const;      // BulkIns without time limit that found no answer

  private:
    friend class FakeUsbHost;
    friend class FakeOpenDevice;
    struct State;
    explicit FakeUsbDevice(platform::UsbInterfaceInfo info);

    platform::UsbInterfaceInfo info;
    std::shared_ptr<State> state;
};

// A USB host with the interfaces a test attached, enumerated in the order of Attach.
class FakeUsbHost : public platform::UsbHost {
  public:
    FakeUsbHost();
    ~FakeUsbHost() override;
    FakeUsbHost(const FakeUsbHost&) = delete;
    FakeUsbHost& operator=(const FakeUsbHost&) = delete;

    // Attaches one interface. `instance`: lower-case ASCII without '#' (it becomes the third
    // token of the path); `compositeInterface`: the interface number of a composite device's
    // interface ("&mi_NN" in the path), or -1.
    FakeUsbDevice& Attach(std::uint16_t vendorId, std::uint16_t productId, std::string instance,
                          int compositeInterface = -1);
    // Unplugs it: no longer enumerated, Open fails with ERROR_FILE_NOT_FOUND, and transfers on
    // handles that are still open fail with ERROR_DEVICE_NOT_CONNECTED.
    void Detach(const FakeUsbDevice& device);

    // Makes Enumerate fail with `error` (skip/times as in FakeUsbDevice::Fail).
    void FailEnumerate(DWORD error, unsigned skip = 0, unsigned times = FakeUsbDevice::ALWAYS);
    int EnumerateCount() const;

    DWORD Enumerate(std::vector<platform::UsbInterfaceInfo>* interfaces) override;
    DWORD Open(const platform::UsbInterfaceInfo& which,
               std::unique_ptr<platform::UsbHostDevice>* device) override;

  private:
    mutable std::mutex lock;
    std::vector<std::unique_ptr<FakeUsbDevice>> devices;
    struct Plan {
        DWORD error = ERROR_SUCCESS;
        unsigned skip = 0;
        unsigned times = 0;
    } enumerateFailure;
    int enumerateCount = 0;
};

// Installs the given hosts as the process's USB host list for its lifetime, then restores the
// defaults. Pass a host with nothing attached to test "no device" without touching real USB (an
// empty list would mean the defaults).
class ScopedUsbHosts {
  public:
    explicit ScopedUsbHosts(std::vector<platform::UsbHost*> hosts);
    ~ScopedUsbHosts();
    ScopedUsbHosts(const ScopedUsbHosts&) = delete;
    ScopedUsbHosts& operator=(const ScopedUsbHosts&) = delete;
};

}  // namespace pxtest
