/*
 * Implements the fake host and its devices. Each attached FakeUsbDevice owns a State behind a
 * shared_ptr; FakeUsbHost::Open hands out FakeOpenDevice objects that share that State, and their
 * transfers append FakeTransfer records that the accessors read back under the same mutex. Planned
 * failures are FailurePlan entries counted down by TakeFailure on each matching call. Code that
 * needs both locks takes the host lock before a device lock. Test callbacks are copied while the
 * lock is held and run after it is released.
 */
#include "tests/support/fake_usb_host.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "platform/common/usb_calls/interface_path.h"
#include "tests/support/test_seams.h"

namespace pxtest {

using platform::UsbHost;
using platform::UsbHostDevice;
using platform::UsbInterfaceInfo;

namespace {

// Decides, call by call, whether a planned failure applies, and counts it down.
DWORD TakeFailure(DWORD error, unsigned* skip, unsigned* times) {
    // A zero count means no plan is active, which is also the default FailurePlan, so skip is not
    // consumed. Example: skip=2, times=1 lets calls 1 and 2 succeed, fails call 3, then succeeds
    // again.
    if (*times == 0) return ERROR_SUCCESS;
    if (*skip > 0) {
        --*skip;
        return ERROR_SUCCESS;
    }
    // ALWAYS is never decremented, so that plan keeps failing every later call.
    if (*times != FakeUsbDevice::ALWAYS) --*times;
    return error;
}

// The default (times 0) makes TakeFailure return ERROR_SUCCESS.
struct FailurePlan {
    DWORD error = ERROR_SUCCESS;
    unsigned skip = 0;
    unsigned times = 0;
};

// A non-success error fails the BulkIn that takes this entry, and data is ignored.
struct QueuedAnswer {
    DWORD error = ERROR_SUCCESS;
    std::vector<std::uint8_t> data;
};

// Multi-byte ids are stored low byte first, so vendorId 0x1234 yields 0x34 then 0x12.
std::vector<std::uint8_t> DefaultDeviceDescriptor(const UsbInterfaceInfo& info) {
    const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    return {18,
            0x01,  // bLength, bDescriptorType
            0x00,
            0x02,  // bcdUSB 2.00
            0x00,
            0x00,
            0x00,  // class, subclass, protocol: per interface
            64,    // bMaxPacketSize0
            lo(info.vendorId),
            hi(info.vendorId),
            lo(info.productId),
            hi(info.productId),
            0x00,
            0x01,  // bcdDevice 1.00
            1,
            2,
            3,   // manufacturer, product, serial number strings
            1};  // bNumConfigurations
}

// Appended to the instance of an interface whose detail query is to fail: "#" cannot appear in
// a path token, so the platform refuses to form (or open) its path.
constexpr char UNQUERYABLE_SUFFIX[] = "#unqueryable";

}  // namespace

// Shared by the FakeUsbDevice and every FakeOpenDevice opened on it. Every field is read and
// written only while lock is held.
struct FakeUsbDevice::State {
    std::mutex lock;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<std::uint8_t>> descriptors;
    std::deque<QueuedAnswer> inQueue;
    InHandler inHandler;
    OutObserver outObserver;
    std::map<FakeCall, FailurePlan> failures;
    bool attached = true;
    bool detailQueryFails = false;
    std::vector<FakeTransfer> transfers;
    // openCount only grows; openHandles is decremented again by each FakeOpenDevice destructor.
    int openCount = 0;
    int openHandles = 0;
    int descriptorRequests = 0;
    int unboundedWaits = 0;

    // Called with the lock held.
    DWORD PlannedFailure(FakeCall call) {
        // A call with no plan consumes nothing.
        auto it = failures.find(call);
        if (it == failures.end()) return ERROR_SUCCESS;
        return TakeFailure(it->second.error, &it->second.skip, &it->second.times);
    }
};

// One opened interface. Keeps the device's state alive, so a handle may outlive the host.
class FakeOpenDevice : public UsbHostDevice {
  public:
    explicit FakeOpenDevice(std::shared_ptr<FakeUsbDevice::State> shared)
        : state(std::move(shared)) {}
    // Runs even after Detach or after the host is gone, because state is kept alive by this
    // object.
    ~FakeOpenDevice() override {
        std::lock_guard<std::mutex> guard(state->lock);
        --state->openHandles;
    }

    // The language id is ignored: descriptors are keyed only by (type, index).
    DWORD GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t /*languageId*/,
                        std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override {
        *transferred = 0;
        std::lock_guard<std::mutex> guard(state->lock);
        // Counted before any check, so detached and failed requests count too.
        ++state->descriptorRequests;
        // A detached device fails first and leaves its failure plan untouched.
        if (!state->attached) return ERROR_DEVICE_NOT_CONNECTED;
        if (DWORD error = state->PlannedFailure(FakeCall::GetDescriptor)) return error;
        auto it = state->descriptors.find({type, index});
        if (it == state->descriptors.end()) return ERROR_GEN_FAILURE;
        // Copies min(length, stored size); asking for 8 bytes of the default 18-byte descriptor
        // delivers 8.
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(length, it->second.size()));
        std::copy_n(it->second.begin(), count, buffer);
        *transferred = count;
        return ERROR_SUCCESS;
    }

    DWORD BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer, std::uint32_t length,
                  std::uint32_t timeoutMs, std::uint32_t* transferred) override {
        *transferred = 0;
        FakeTransfer record;
        record.endpoint = endpoint;
        record.length = length;
        record.timeoutMs = timeoutMs;
        // The payload is captured before the lock, so even a failed BulkOut records what was sent.
        record.data.assign(buffer, buffer + length);
        FakeUsbDevice::OutObserver observer;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (!state->attached)
                record.result = ERROR_DEVICE_NOT_CONNECTED;
            else
                record.result = state->PlannedFailure(FakeCall::BulkOut);
            // Failed transfers are recorded with their result; Written() filters them out.
            state->transfers.push_back(record);
            if (record.result != ERROR_SUCCESS) return record.result;
            // The observer is copied and called after the lock is released, because std::mutex is
            // not recursive and an observer that calls QueueIn would otherwise deadlock.
            observer = state->outObserver;
        }
        *transferred = length;
        if (observer) observer(record.data);
        return ERROR_SUCCESS;
    }

    DWORD BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                 std::uint32_t timeoutMs, std::uint32_t* transferred) override {
        *transferred = 0;
        FakeTransfer record;
        record.in = true;
        record.endpoint = endpoint;
        record.length = length;
        record.timeoutMs = timeoutMs;
        FakeUsbDevice::InHandler handler;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            // Answer picks the source under the lock; if it selects the handler, the handler runs
            // below without the lock.
            record.result = Answer(buffer, length, timeoutMs, transferred, &handler);
            // Queued, failed and timed-out answers are recorded and returned without releasing the
            // lock.
            if (!handler) {
                record.data.assign(buffer, buffer + *transferred);
                state->transfers.push_back(std::move(record));
                return state->transfers.back().result;
            }
        }
        record.result = handler(endpoint, buffer, length, timeoutMs, transferred);
        *transferred = std::min(*transferred, length);
        record.data.assign(buffer, buffer + *transferred);
        // The record is appended only after the handler returns, so transfers made by other
        // threads in the meantime appear before it.
        std::lock_guard<std::mutex> guard(state->lock);
        state->transfers.push_back(std::move(record));
        return state->transfers.back().result;
    }

  private:
    // Called with the lock held. Leaves *handler set when the handler is to answer.
    DWORD Answer(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs,
                 std::uint32_t* transferred, FakeUsbDevice::InHandler* handler) {
        // Precedence: detached, then planned failure, then queue, then handler, then timeout.
        if (!state->attached) return ERROR_DEVICE_NOT_CONNECTED;
        if (DWORD error = state->PlannedFailure(FakeCall::BulkIn)) return error;
        if (!state->inQueue.empty()) {
            QueuedAnswer answer = std::move(state->inQueue.front());
            state->inQueue.pop_front();
            // A queued error is consumed like a data answer, so the next BulkIn takes the
            // following entry.
            if (answer.error != ERROR_SUCCESS) return answer.error;
            const auto count =
                static_cast<std::uint32_t>(std::min<std::size_t>(length, answer.data.size()));
            std::copy_n(answer.data.begin(), count, buffer);
            *transferred = count;
            return ERROR_SUCCESS;
        }
        if (state->inHandler) {
            *handler = state->inHandler;
            return ERROR_SUCCESS;
        }
        // Only a zero time limit is counted; either way the call returns at once.
        if (timeoutMs == 0) ++state->unboundedWaits;
        return ERROR_SEM_TIMEOUT;
    }

    std::shared_ptr<FakeUsbDevice::State> state;
};

FakeUsbDevice::FakeUsbDevice(UsbInterfaceInfo interfaceInfo)
    : info(std::move(interfaceInfo)), state(std::make_shared<State>()) {
    // Seeds the device descriptor at (type 1, index 0); SetDescriptor may replace it.
    state->descriptors[{0x01, 0}] = DefaultDeviceDescriptor(info);
}

// Built from the stored info, so it never carries the suffix that Enumerate adds after
// FailDetailQuery.
std::u16string FakeUsbDevice::Path() const { return platform::InterfacePath(info); }

void FakeUsbDevice::SetDescriptor(std::uint8_t type, std::uint8_t index,
                                  std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->descriptors[{type, index}] = std::move(bytes);
}

void FakeUsbDevice::QueueIn(std::vector<std::uint8_t> answer) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->inQueue.push_back({ERROR_SUCCESS, std::move(answer)});
}

void FakeUsbDevice::QueueInError(DWORD error) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->inQueue.push_back({error, {}});
}

void FakeUsbDevice::SetInHandler(InHandler handler) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->inHandler = std::move(handler);
}

void FakeUsbDevice::OnBulkOut(OutObserver observer) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->outObserver = std::move(observer);
}

void FakeUsbDevice::Fail(FakeCall call, DWORD error, unsigned skip, unsigned times) {
    std::lock_guard<std::mutex> guard(state->lock);
    // Replacing the plan also resets its skip and times counters.
    state->failures[call] = FailurePlan{error, skip, times};
}

void FakeUsbDevice::FailDetailQuery() {
    std::lock_guard<std::mutex> guard(state->lock);
    state->detailQueryFails = true;
}

std::vector<FakeTransfer> FakeUsbDevice::Transfers() const {
    std::lock_guard<std::mutex> guard(state->lock);
    // Returns a copy, so the test can inspect it while transfers continue.
    return state->transfers;
}

std::vector<std::vector<std::uint8_t>> FakeUsbDevice::Written() const {
    std::lock_guard<std::mutex> guard(state->lock);
    std::vector<std::vector<std::uint8_t>> written;
    for (const FakeTransfer& transfer : state->transfers)
        if (!transfer.in && transfer.result == ERROR_SUCCESS) written.push_back(transfer.data);
    return written;
}

std::vector<std::uint32_t> FakeUsbDevice::InTimeouts() const {
    std::lock_guard<std::mutex> guard(state->lock);
    std::vector<std::uint32_t> timeouts;
    for (const FakeTransfer& transfer : state->transfers)
        if (transfer.in) timeouts.push_back(transfer.timeoutMs);
    return timeouts;
}

std::vector<std::uint32_t> FakeUsbDevice::OutTimeouts() const {
    std::lock_guard<std::mutex> guard(state->lock);
    std::vector<std::uint32_t> timeouts;
    for (const FakeTransfer& transfer : state->transfers)
        if (!transfer.in) timeouts.push_back(transfer.timeoutMs);
    return timeouts;
}

int FakeUsbDevice::OpenCount() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->openCount;
}

int FakeUsbDevice::OpenHandles() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->openHandles;
}

int FakeUsbDevice::DescriptorRequests() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->descriptorRequests;
}

int FakeUsbDevice::UnboundedWaits() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->unboundedWaits;
}

FakeUsbHost::FakeUsbHost() = default;
FakeUsbHost::~FakeUsbHost() = default;

FakeUsbDevice& FakeUsbHost::Attach(std::uint16_t vendorId, std::uint16_t productId,
                                   std::string instance, int compositeInterface) {
    UsbInterfaceInfo info;
    info.vendorId = vendorId;
    info.productId = productId;
    info.instance = std::move(instance);
    info.compositeInterface = compositeInterface;
    std::lock_guard<std::mutex> guard(lock);
    // new is used because the constructor is private to FakeUsbHost. Storing unique_ptrs keeps the
    // returned reference valid when the vector grows.
    devices.push_back(std::unique_ptr<FakeUsbDevice>(new FakeUsbDevice(std::move(info))));
    return *devices.back();
}

void FakeUsbHost::Detach(const FakeUsbDevice& device) {
    // The device stays in the list, so test references remain valid and open handles see
    // attached=false. Only the device lock is needed.
    std::lock_guard<std::mutex> guard(device.state->lock);
    device.state->attached = false;
}

void FakeUsbHost::FailEnumerate(DWORD error, unsigned skip, unsigned times) {
    std::lock_guard<std::mutex> guard(lock);
    enumerateFailure = Plan{error, skip, times};
}

int FakeUsbHost::EnumerateCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return enumerateCount;
}

DWORD FakeUsbHost::Enumerate(std::vector<UsbInterfaceInfo>* interfaces) {
    // Cleared before anything else, so a failed Enumerate leaves the list empty.
    interfaces->clear();
    std::lock_guard<std::mutex> guard(lock);
    // Counted before the failure check, so failed calls count too.
    ++enumerateCount;
    const DWORD error =
        TakeFailure(enumerateFailure.error, &enumerateFailure.skip, &enumerateFailure.times);
    if (error != ERROR_SUCCESS) return error;
    for (const auto& device : devices) {
        // Host lock, then device lock, the same order as Open.
        std::lock_guard<std::mutex> deviceGuard(device->state->lock);
        if (!device->state->attached) continue;
        UsbInterfaceInfo info = device->info;
        // Only the reported copy gets the suffix. Open compares against the stored instance, so
        // opening the suffixed info finds no match and returns ERROR_FILE_NOT_FOUND.
        if (device->state->detailQueryFails) info.instance += UNQUERYABLE_SUFFIX;
        interfaces->push_back(std::move(info));
    }
    return ERROR_SUCCESS;
}

DWORD FakeUsbHost::Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& candidate : devices) {
        const UsbInterfaceInfo& info = candidate->info;
        // Matches on instance and composite interface only; vendor and product ids are not
        // compared.
        if (info.instance != which.instance || info.compositeInterface != which.compositeInterface)
            continue;
        {
            FakeUsbDevice::State& state = *candidate->state;
            std::lock_guard<std::mutex> deviceGuard(state.lock);
            // A detached match ends the search, so the call returns ERROR_FILE_NOT_FOUND even if a
            // later device has the same instance.
            if (!state.attached) break;
            // A failed Open leaves openCount and openHandles unchanged.
            if (DWORD error = state.PlannedFailure(FakeCall::Open)) return error;
            ++state.openCount;
            ++state.openHandles;
        }
        *device = std::make_unique<FakeOpenDevice>(candidate->state);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

ScopedUsbHosts::ScopedUsbHosts(std::vector<UsbHost*> hosts) {
    platform::SetUsbHostsForTesting(std::move(hosts));
}

// Installs an empty list, which the platform treats as the defaults.
ScopedUsbHosts::~ScopedUsbHosts() { platform::SetUsbHostsForTesting({}); }

}  // namespace pxtest
