#pragma once
// One device imported from a USB/IP server: its own connection, carrying URBs one at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/linux/unique_fd.h"
#include "platform/usb_host/usb_host.h"
#include "platform/usb_host/usbip/urb_status.h"
#include "platform/usb_host/usbip/usbip_socket.h"

namespace platform::usbip {

// How long the OP phase of an import may take, and each control transfer.
constexpr std::chrono::milliseconds IMPORT_TIME_LIMIT{2000};
constexpr std::chrono::milliseconds CONTROL_TIME_LIMIT{5000};
// How long a transfer that ran out of time waits for the server to confirm its cancellation
// before the connection is given up. A server that still reads its socket answers at once.
constexpr std::chrono::milliseconds UNLINK_TIME_LIMIT{1000};

// Errors (Windows codes):
//   ERROR_SEM_TIMEOUT           a bulk transfer's time limit passed, counted as silence: that
//                               long without a byte of it moving; the URB is unlinked (and
//                               the connection given up when the unlink is not answered)
//   ERROR_DEVICE_NOT_CONNECTED  the connection broke or closed, and every call after that or
//                               after a protocol violation
//   ERROR_GEN_FAILURE           the server broke the protocol (unknown seqnum or command, more
//                               bytes than asked, ...) or the endpoint stalled
//   WinErrorFromUrbStatus       any other URB status the server reported
class ImportedDevice final : public UsbHostDevice {
  public:
    // Imports `busid` over a new connection to `server`, then selects configuration 1 (a
    // device freshly exported by a Linux host is unconfigured). ERROR_FILE_NOT_FOUND when the
    // server is gone or no longer exports the device, ERROR_BUSY when another client holds it.
    static DWORD Import(const ServerAddress& server, const std::string& busid,
                        std::unique_ptr<UsbHostDevice>* device);
    // The same over a connection that is already made.
    static DWORD ImportOver(UniqueFd connection, const std::string& busid, Deadline deadline,
                            std::unique_ptr<UsbHostDevice>* device);

    DWORD GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                        std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override;
    DWORD BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer, std::uint32_t length,
                  std::uint32_t timeoutMs, std::uint32_t* transferred) override;
    DWORD BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                 std::uint32_t timeoutMs, std::uint32_t* transferred) override;

  private:
    struct Transfer {
        std::uint8_t endpointNumber = 0;
        bool in = false;
        std::array<std::uint8_t, 8> setup{};
        const std::uint8_t* outData = nullptr;
        std::uint8_t* inData = nullptr;
        std::uint32_t length = 0;
        Deadline deadline = Deadline::Never();
    };
    // A URB that the caller gave up on, or the unlink sent for it: its answer is still due
    // and must be taken off the stream without reaching anyone.
    struct Abandoned {
        bool isUnlink = false;
        std::uint32_t target = 0;  // isUnlink: the submit it cancels
        bool in = false;           // submit: its answer carries payload
        std::uint32_t length = 0;  // submit: the most bytes its answer may report
    };

    ImportedDevice(UniqueFd connection, std::uint32_t devid);

    DWORD Bulk(std::uint8_t endpoint, Transfer transfer, std::uint32_t length,
               std::uint32_t timeoutMs, std::uint32_t* transferred);
    DWORD Submit(const Transfer& transfer, std::uint32_t* actual);
    DWORD SendSubmit(std::uint32_t seqnum, const Transfer& transfer, Deadline* deadline);
    DWORD Unlink(std::uint32_t seqnum, const Transfer& transfer);
    // Takes one late answer for an abandoned URB off the stream; false if `seqnum` is not one.
    bool TakeAbandoned(std::uint32_t command, const std::uint8_t* header, Deadline deadline,
                       DWORD* error);
    DWORD Drain(std::uint32_t length, Deadline deadline);
    std::uint32_t NextSeqnum();
    // Closes the connection; this call returns `error`, later ones ERROR_DEVICE_NOT_CONNECTED.
    DWORD Fail(DWORD error);

    std::mutex lock;  // one URB on the wire at a time
    UniqueFd connection;
    const std::uint32_t devid;
    std::uint32_t lastSeqnum = 0;
    std::map<std::uint32_t, Abandoned> abandoned;
    std::vector<std::uint8_t> drainBuffer;
};

}  // namespace platform::usbip
