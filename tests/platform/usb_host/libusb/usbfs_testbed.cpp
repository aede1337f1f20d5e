/*
 * Emulates the Linux usbfs kernel interface so libusb can run under umockdev. UsbfsTestbed writes
 * each device's sysfs record and udev properties in umockdev's text form, then attaches an
 * EmulatedUsbDevice as the ioctl handler of that device's /dev/bus/usb/001 node. Each ioctl
 * arrives on umockdev's thread, takes the device mutex, and is dispatched. URBs move between three
 * queues (flying for bulk IN, heldOuts for held OUT, completed for reaping) and are answered by
 * the sim DeviceSession. The fault switches the test calls share that mutex, and ServeIn runs
 * after each submission and from ServeOneIn and BreakLink, so waiting IN URBs are answered in
 * submission order.
 */
#include "tests/platform/usb_host/libusb/usbfs_testbed.h"

#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pxtest {
namespace {

using wire::usbip::SetupPacket;

// Direction bit of an endpoint address: set for IN, so 0x81 is an IN endpoint and 0x02 an OUT one.
constexpr std::uint8_t ENDPOINT_IN = 0x80;
// A control URB's buffer starts with the 8-byte setup packet; its data stage follows.
constexpr std::size_t SETUP_SIZE = 8;

// Owns one reference to a GObject (the testbed's ioctl data blocks, handler, ...).
template <typename T>
struct GRef {
    T* object = nullptr;
    // Takes over a reference the caller already holds and adds none, so only freshly returned
    // objects such as Resolve's result belong here.
    explicit GRef(T* o = nullptr) : object(o) {}
    ~GRef() {
        if (object) g_object_unref(object);
    }
    // A copy would unref the same object twice.
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    T* operator->() const { return object; }
    T* get() const { return object; }
};

// Logs and clears a GError: a testbed call that fails shows in the test's output.
bool Check(GError* error, const char* what) {
    // A null error means success; otherwise the message goes to stderr and the error is freed
    // here, so callers must not use it afterwards.
    if (!error) return true;
    std::fprintf(stderr, "usbfs testbed: %s: %s\n", what, error->message);
    g_error_free(error);
    return false;
}

// Maps `length` bytes at the client pointer stored at `offset` in `data`; the caller owns the
// returned reference, released through GRef or Urb. A failure is only logged.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    Check(error, "resolve");
    return resolved;
}

// A root hub, so that the kernel's tree has the shape libusb walks for port numbers.
// clang-format off
const std::uint8_t ROOT_HUB_DESCRIPTORS[] = {
    18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x06, 3, 2, 1, 1,
    9, 2, 25, 0, 1, 1, 0, 0xe0, 0,
    9, 4, 0, 0, 1, 9, 0, 0, 0,
    7, 5, 0x81, 3, 4, 0, 12,
};
// clang-format on

std::string Hex4(std::uint16_t value) {
    // Four lowercase hex digits with leading zeros, as sysfs prints idVendor and idProduct: 0x2b4
    // gives "02b4".
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Every device sits on bus 001; devnum 2 gives "/dev/bus/usb/001/002".
std::string Devnode(int devnum) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/001/%03d", devnum);
    return text;
}

}  // namespace

// The mask GET_CAPABILITIES copies to the caller; EmulatedDeviceSetup takes it as its default.
std::uint32_t ModernUsbfsCapabilities() {
    return USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
}

// ---- one URB as the emulated kernel holds it ------------------------------------------------

struct EmulatedUsbDevice::Urb {
    // The caller's usbdevfs_urb mapped into this process; its client address is what REAPURB hands
    // back.
    UMockdevIoctlData* urbData;
    UMockdevIoctlData* bufferData;  // null for a zero-length buffer

    Urb(UMockdevIoctlData* urb, UMockdevIoctlData* buffer) : urbData(urb), bufferData(buffer) {}
    ~Urb() {
        if (bufferData) g_object_unref(bufferData);
        g_object_unref(urbData);
    }
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;

    // Views the mapped bytes as a usbdevfs_urb; status and actual_length are written through this
    // view.
    usbdevfs_urb& Fields() const { return *reinterpret_cast<usbdevfs_urb*>(urbData->data); }
    std::uint8_t* Buffer() const { return bufferData ? bufferData->data : nullptr; }
    // buffer_length as the caller set it; for a control URB it includes the 8 setup bytes.
    std::uint32_t Length() const { return static_cast<std::uint32_t>(Fields().buffer_length); }
    // Submit first marks each URB -EINPROGRESS with nothing transferred; the last call before the
    // URB enters completed sets what reaping reports.
    void Finish(int status, std::uint32_t actual) const {
        Fields().status = status;
        Fields().actual_length = static_cast<int>(actual);
    }
};

// ---- the emulated usbfs node ----------------------------------------------------------------

EmulatedUsbDevice::EmulatedUsbDevice(const EmulatedDeviceSetup& setup,
                                     std::shared_ptr<const sim::MemoryImage> memory,
                                     std::string devnode_, std::string sysfsName_)
    : devnode(std::move(devnode_)),
      sysfsName(std::move(sysfsName_)),
      capabilities(setup.capabilities),
      model(setup.settings, std::move(memory)),
      handler(umockdev_ioctl_base_new()),
      session(model),
      boundDriver(setup.boundDriver) {
    // The signal holds `this` as a raw pointer, so the device must outlive the attachment;
    // UsbfsTestbed's destructor detaches each node before its entries are destroyed.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&EmulatedUsbDevice::HandleIoctlThunk),
                     this);
}

// Releases the reference taken by umockdev_ioctl_base_new.
EmulatedUsbDevice::~EmulatedUsbDevice() { g_object_unref(handler); }

// 0 turns the limit off; with 4096, a 4097-byte submission fails with ENOMEM and a 4096-byte one
// goes through.
void EmulatedUsbDevice::FailSubmissionsAbove(std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    submitLimit = bytes;
}

// Takes effect when ServeIn next takes an IN URB: halted is set then and stays until CLEAR_HALT
// names an IN endpoint.
void EmulatedUsbDevice::StallNextIn() {
    std::lock_guard<std::mutex> guard(lock);
    stallPending = true;
}

// Consumed by the next IN URB the session answers without a stall or unplug; that URB ends
// -EOVERFLOW and keeps its delivered bytes.
void EmulatedUsbDevice::OverflowNextIn() {
    std::lock_guard<std::mutex> guard(lock);
    overflowPending = true;
}

// Only OUT URBs submitted from now on are parked in heldOuts; they leave only through DISCARDURB
// or an unplug.
void EmulatedUsbDevice::TakeNoMoreOuts() {
    std::lock_guard<std::mutex> guard(lock);
    outsHeld = true;
}

// With insAllowed at 0, ServeIn answers no IN URB until ServeOneIn raises it, unless the link
// breaks.
void EmulatedUsbDevice::HoldIns() {
    std::lock_guard<std::mutex> guard(lock);
    insHeld = true;
}

// Each call allows one more answer and tries it now; if the session reports Pending, the allowance
// is kept for a later ServeIn.
void EmulatedUsbDevice::ServeOneIn() {
    std::lock_guard<std::mutex> guard(lock);
    ++insAllowed;
    ServeIn();
}

// Everything still waiting, IN or held OUT, completes -ESHUTDOWN. Later submissions fail with
// ENODEV, while reaping still drains completed first.
void EmulatedUsbDevice::Unplug() {
    std::lock_guard<std::mutex> guard(lock);
    gone = true;
    CompleteAllFlying(-ESHUTDOWN);
}

// ServeIn runs at once so URBs already waiting end -EPROTO, even past a HoldIns gate.
void EmulatedUsbDevice::BreakLink() {
    std::lock_guard<std::mutex> guard(lock);
    linkBroken = true;
    ServeIn();
}

// Only clears the flag: URBs already completed -EPROTO stay so, and waiting ones are answered
// normally on the next ServeIn.
void EmulatedUsbDevice::MendLink() {
    std::lock_guard<std::mutex> guard(lock);
    linkBroken = false;
}

// Returns true at once if an IN URB is already flying; otherwise it wakes on the notify ServeIn
// sends whenever one waits.
bool EmulatedUsbDevice::WaitForWaitingIn(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return inWaiting.wait_for(guard, limit, [this] { return !flying.empty(); });
}

// Copies under the lock, so the test gets a snapshot while umockdev's thread keeps adding records.
std::vector<UrbRecord> EmulatedUsbDevice::Urbs() const {
    std::lock_guard<std::mutex> guard(lock);
    return urbs;
}

UsbfsCalls EmulatedUsbDevice::Calls() const {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

std::string EmulatedUsbDevice::BoundDriver() const {
    std::lock_guard<std::mutex> guard(lock);
    return boundDriver;
}

// Resets only the logs; queues, fault switches and the bound driver keep their state.
void EmulatedUsbDevice::ClearRecords() {
    std::lock_guard<std::mutex> guard(lock);
    urbs.clear();
    calls = UsbfsCalls{};
}

// GLib signal trampoline: the user data is the device, and TRUE tells umockdev the ioctl was
// handled.
int EmulatedUsbDevice::HandleIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                        void* self) {
    return static_cast<EmulatedUsbDevice*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

// Works in two passes. URB traffic and interface release are answered even after an unplug, so
// libusb can drain and clean up; every other request fails with ENODEV once gone. Each branch
// completes the client itself and returns true.
bool EmulatedUsbDevice::HandleIoctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);  // owned by the client
    // Taken after reading the request, so the queues and switches shared with the test thread stay
    // guarded for the whole request.
    std::lock_guard<std::mutex> guard(lock);

    switch (request) {
        case USBDEVFS_SUBMITURB:
            Submit(client, arg);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            Reap(client, arg);
            return true;
        case USBDEVFS_DISCARDURB:
            Discard(client, arg);
            return true;
        case USBDEVFS_RELEASEINTERFACE: {
            // The argument points at the interface number; a release is logged even when gone,
            // then fails with ENODEV.
            GRef<UMockdevIoctlData> data(Resolve(arg, 0, sizeof(unsigned int)));
            unsigned int number = 0;
            std::memcpy(&number, data->data, sizeof number);
            calls.released.push_back(number);
            umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
            return true;
        }
        default:
            break;
    }
    if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Copies the capability mask into the caller's 32-bit word.
            GRef<UMockdevIoctlData> caps(Resolve(arg, 0, sizeof(std::uint32_t)));
            std::memcpy(caps->data, &capabilities, sizeof capabilities);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_GETDRIVER: {
            GRef<UMockdevIoctlData> data(Resolve(arg, 0, sizeof(usbdevfs_getdriver)));
            auto* query = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            // Only interface 0 can report a driver. A bound driver answers for ifno 0, while ifno
            // 1, or any ifno after a disconnect empties boundDriver, gets ENODATA.
            if (boundDriver.empty() || query->interface != 0) {
                umockdev_ioctl_client_complete(client, -1, ENODATA);
            } else {
                // snprintf truncates to the fixed name field and terminates it.
                std::snprintf(query->driver, sizeof query->driver, "%s", boundDriver.c_str());
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return true;
        }
        case USBDEVFS_IOCTL:
            DriverIoctl(client, arg);
            return true;
        case USBDEVFS_CLAIMINTERFACE: {
            GRef<UMockdevIoctlData> data(Resolve(arg, 0, sizeof(unsigned int)));
            unsigned int number = 0;
            std::memcpy(&number, data->data, sizeof number);
            // A bound kernel driver holds interface 0, so claiming it fails with EBUSY until
            // USBDEVFS_DISCONNECT detaches that driver; failed claims are not logged.
            if (number == 0 && !boundDriver.empty()) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
            } else {
                calls.claimed.push_back(number);
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return true;
        }
        case USBDEVFS_CLEAR_HALT: {
            GRef<UMockdevIoctlData> data(Resolve(arg, 0, sizeof(unsigned int)));
            unsigned int endpoint = 0;
            std::memcpy(&endpoint, data->data, sizeof endpoint);
            // Every cleared endpoint is logged, but only an IN endpoint lifts the halt StallNextIn
            // set, because only the IN side ever halts here.
            calls.clearedHalts.push_back(static_cast<std::uint8_t>(endpoint));
            if (endpoint & ENDPOINT_IN) halted = false;
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            // Accepted without any effect on the model or the queues.
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        default:
            // Anything else is a request this kernel does not know.
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
    }
}

void EmulatedUsbDevice::DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Handles the sub-commands of the USBDEVFS_IOCTL wrapper. DISCONNECT moves the driver name
    // from boundDriver to detachedDriver and CONNECT copies it back, so a detach and reattach
    // restores the original binding.
    GRef<UMockdevIoctlData> data(Resolve(arg, 0, sizeof(usbdevfs_ioctl)));
    const auto* command = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
    if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (boundDriver.empty() || command->ifno != 0) {
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return;
        }
        ++calls.driverDisconnects;
        detachedDriver = boundDriver;
        boundDriver.clear();
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        ++calls.driverConnects;
        // Counted even when nothing was detached; a repeated CONNECT rebinds the same name.
        if (!detachedDriver.empty()) boundDriver = detachedDriver;
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
}

void EmulatedUsbDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The reference from Resolve either moves into the Urb below or is dropped on rejection, so
    // each path releases it once.
    UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    const auto& fields = *reinterpret_cast<const usbdevfs_urb*>(urbData->data);
    UrbRecord record;
    record.type = fields.type;
    record.endpoint = fields.endpoint;
    record.length = static_cast<std::uint32_t>(fields.buffer_length);
    // Records only the caller's buffer address; the bytes are mapped later through the URB's
    // buffer field.
    record.buffer = reinterpret_cast<std::uintptr_t>(fields.buffer);
    record.flags = fields.flags;

    // A rejected URB is not recorded in urbs. With a limit of 512, a 513-byte URB fails with
    // ENOMEM.
    if (gone || (submitLimit != 0 && record.length > submitLimit)) {
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : ENOMEM);
        return;
    }
    urbs.push_back(record);
    // Resolves the buffer pointer stored inside the URB, so Buffer() reaches the caller's bytes; a
    // zero length maps nothing and Buffer() stays null.
    UMockdevIoctlData* bufferData =
        record.length > 0 ? Resolve(urbData, offsetof(usbdevfs_urb, buffer), record.length)
                          : nullptr;
    auto urb = std::make_unique<Urb>(urbData, bufferData);
    urb->Finish(-EINPROGRESS, 0);

    // Control URBs count as neither direction here; only non-control IN URBs wait for data.
    const bool bulkIn =
        record.type != USBDEVFS_URB_TYPE_CONTROL && (record.endpoint & ENDPOINT_IN) != 0;
    // With the link broken, control and OUT URBs fail -EPROTO at once, while bulk IN ones still
    // queue and are ended by ServeIn below.
    if (linkBroken && !bulkIn) {
        urb->Finish(-EPROTO, 0);
        completed.push_back(std::move(urb));
    } else if (record.type == USBDEVFS_URB_TYPE_CONTROL) {
        ServeControl(*urb);
        completed.push_back(std::move(urb));
    } else if (record.endpoint & ENDPOINT_IN) {
        flying.push_back(std::move(urb));
    } else if (outsHeld) {
        heldOuts.push_back(std::move(urb));
    } else {
        // The session takes the whole buffer in one call; any status other than Ok completes the
        // URB as a stall.
        sim::TransferStatus status = session.BulkOut(record.endpoint, urb->Buffer(), record.length);
        if (status == sim::TransferStatus::Ok) {
            urb->Finish(0, record.length);
        } else {
            urb->Finish(-EPIPE, 0);
        }
        completed.push_back(std::move(urb));
    }
    // Runs on every submission, so a new IN URB, or one the session can answer after this OUT, is
    // served in order.
    ServeIn();
    // The submit ioctl succeeds even when the URB itself failed; the outcome comes with reaping.
    umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedUsbDevice::ServeControl(Urb& urb) {
    // Too short for a setup packet: completes -EINVAL without reaching the session.
    if (urb.Length() < SETUP_SIZE) {
        urb.Finish(-EINVAL, 0);
        return;
    }
    const std::uint8_t* raw = urb.Buffer();
    SetupPacket setup;
    setup.bmRequestType = raw[0];
    setup.bRequest = raw[1];
    // Little-endian 16-bit fields: raw[6]=0x12 and raw[7]=0x00 give wLength 18.
    setup.wValue = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
    setup.wIndex = static_cast<std::uint16_t>(raw[4] | (raw[5] << 8));
    setup.wLength = static_cast<std::uint16_t>(raw[6] | (raw[7] << 8));
    // Room for the data stage: a 72-byte URB leaves 64.
    const std::uint32_t room = urb.Length() - SETUP_SIZE;
    sim::ControlResult result = session.Control(setup, urb.Buffer() + SETUP_SIZE, room);
    if (result.status != sim::TransferStatus::Ok) {
        urb.Finish(-EPIPE, 0);
        return;
    }
    // An OUT or no-data request reports wLength bytes as transferred.
    if (!setup.IsIn()) {
        urb.Finish(0, setup.wLength);
        return;
    }
    // Clamped to the room: a 255-byte answer into a 72-byte URB copies 64 bytes and reports 64.
    const std::uint32_t length =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(result.data.size()), room);
    std::memcpy(urb.Buffer() + SETUP_SIZE, result.data.data(), length);
    urb.Finish(0, length);
}

// Hands the device's answer to the waiting IN URBs in the order they were submitted.
void EmulatedUsbDevice::ServeIn() {
    // Wakes WaitForWaitingIn whenever an IN URB is queued, before the gates below decide whether
    // it is answered.
    if (!flying.empty()) inWaiting.notify_all();
    // Stops when the device is gone, or while HoldIns has no allowance left and the link is
    // intact; a broken link drains the queue regardless.
    while (!flying.empty() && !gone && !(insHeld && insAllowed == 0 && !linkBroken)) {
        std::unique_ptr<Urb>& urb = flying.front();
        // A pending stall becomes a halt on the next IN URB taken, which then ends -EPIPE below.
        if (stallPending) {
            stallPending = false;
            halted = true;
        }
        if (linkBroken) {
            // Reports the URB's full length as actual_length with -EPROTO and copies nothing into
            // it.
            urb->Finish(-EPROTO, urb->Length());
        } else if (halted) {
            urb->Finish(-EPIPE, 0);
        } else {
            sim::InTransfer answer = session.BulkIn(urb->Fields().endpoint, urb->Length());
            // The device has nothing yet: this URB and every later one stay flying, in order,
            // until the next ServeIn call.
            if (answer.status == sim::TransferStatus::Pending) return;
            // Only URBs the session answers use up the allowance; halted and link-broken
            // completions do not.
            if (insHeld) --insAllowed;
            if (answer.status == sim::TransferStatus::Stall) {
                urb->Finish(-EPIPE, 0);
            } else {
                const std::uint32_t delivered =
                    answer.unplug ? answer.deliveredBeforeUnplug : answer.length;
                if (delivered > 0) std::memcpy(urb->Buffer(), answer.data, delivered);
                int status = 0;
                if (answer.unplug) {
                    status = -ESHUTDOWN;
                } else if (overflowPending) {
                    // The device sent a packet larger than the room left: the kernel keeps what
                    // fits and reports babble.
                    overflowPending = false;
                    status = -EOVERFLOW;
                }
                urb->Finish(status, delivered);
                // Set after completing this URB so it keeps its own bytes; the loop then stops,
                // and the rest end -ESHUTDOWN below.
                if (answer.unplug) gone = true;
            }
        }
        completed.push_back(std::move(urb));
        // Erases the moved-from slot at the front, which keeps flying in submission order.
        flying.erase(flying.begin());
    }
    // Covers an unplug here or an earlier one: any URB still flying or held completes -ESHUTDOWN.
    if (gone) CompleteAllFlying(-ESHUTDOWN);
}

void EmulatedUsbDevice::CompleteAllFlying(int status) {
    // IN URBs are queued for reaping before held OUTs, each list in submission order.
    for (auto* waiting : {&flying, &heldOuts}) {
        for (std::unique_ptr<Urb>& urb : *waiting) {
            urb->Finish(status, 0);
            completed.push_back(std::move(urb));
        }
        waiting->clear();
    }
}

// REAPURB and REAPURBNDELAY both land here, and neither blocks. Completed URBs come out first in,
// first out.
void EmulatedUsbDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (completed.empty()) {
        // After an unplug the kernel still hands out what completed, then reports the loss.
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
        return;
    }
    std::unique_ptr<Urb> urb = std::move(completed.front());
    completed.erase(completed.begin());
    GRef<UMockdevIoctlData> target(Resolve(arg, 0, sizeof(void*)));
    // Writes the URB's client address into the caller's pointer slot, so libusb gets back its own
    // usbdevfs_urb; the Urb is released when this function returns.
    umockdev_ioctl_data_set_ptr(target.get(), 0, urb->urbData);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedUsbDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ++calls.discards;
    std::uintptr_t address = 0;
    // The argument is the URB's address in the caller's memory, compared with the client_addr of
    // each waiting URB.
    std::memcpy(&address, arg->data, sizeof address);
    for (auto* waiting : {&flying, &heldOuts}) {
        for (auto it = waiting->begin(); it != waiting->end(); ++it) {
            if ((*it)->urbData->client_addr != address) continue;
            (*it)->Finish(-ENOENT, 0);
            completed.push_back(std::move(*it));
            waiting->erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // Already completed (or never submitted): the kernel says so, the URB is reaped anyway.
    umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EINVAL);
}

// ---- the testbed ----------------------------------------------------------------------------

// umockdev_in_mock_environment() caches its first answer, which is wrong on a machine without
// /sys when it is asked before a testbed exists; the preload itself is what matters.
bool UsbfsTestbed::Available() {
    // Only checks that the preload library appears in LD_PRELOAD.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

UsbfsTestbed::UsbfsTestbed(bool withRootHub) : testbed(umockdev_testbed_new()) {
    if (withRootHub) AddRootHub();
}

bool UsbfsTestbed::AddRootHub() {
    // Bus 1's root hub takes devnum 1 under /devices/usb1; devices added later start at 2.
    return AddEntry("/devices/usb1", 1, {{"idVendor", "1d6b"}, {"idProduct", "0002"}},
                    std::vector<std::uint8_t>(std::begin(ROOT_HUB_DESCRIPTORS),
                                              std::end(ROOT_HUB_DESCRIPTORS)));
}

// A device as the kernel shows it: its sysfs directory with the attributes libusb reads (each
// ending in a newline, as sysfs prints them), the udev properties, and its usbfs node.
bool UsbfsTestbed::AddEntry(const std::string& devpath, int devnum,
                            const std::vector<std::pair<std::string, std::string>>& attributes,
                            const std::vector<std::uint8_t>& descriptors) {
    // devnum 5 gives "005" in the node name, DEVNAME and DEVNUM, while the busnum and devnum
    // attributes stay unpadded.
    char devnumText[8];
    std::snprintf(devnumText, sizeof devnumText, "%03d", devnum);
    std::string text = "P: " + devpath + "\n";
    text += std::string("N: bus/usb/001/") + devnumText + "\n";
    text += std::string("E: DEVNAME=/dev/bus/usb/001/") + devnumText + "\n";
    text += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
    text += std::string("E: BUSNUM=001\nE: DEVNUM=") + devnumText + "\n";
    // The escaped "\\n" becomes the attribute's own trailing newline, and the real "\n" ends the
    // record line.
    text += "A: busnum=1\\n\n";
    text += "A: devnum=" + std::to_string(devnum) + "\\n\n";
    // The minor is devnum - 1: devnum 2 gives dev=189:1.
    text += "A: dev=189:" + std::to_string(devnum - 1) + "\\n\n";
    text += "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
    for (const auto& [name, value] : attributes) text += "A: " + name + "=" + value + "\\n\n";
    // Descriptors are written as uppercase hex, two digits per byte: {18, 1} becomes "1201".
    text += "H: descriptors=";
    for (std::uint8_t byte : descriptors) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += hex;
    }
    text += "\n";
    GError* error = nullptr;
    umockdev_testbed_add_from_string(testbed, text.c_str(), &error);
    return Check(error, "add_from_string");
}

UsbfsTestbed::~UsbfsTestbed() {
    // Detaches every node that still has a device, so no ioctl reaches a device after the entries
    // vector destroys it.
    for (Entry& entry : entries) {
        if (entry.device)
            umockdev_testbed_detach_ioctl(testbed, entry.device->Devnode().c_str(), nullptr);
    }
    g_object_unref(testbed);
}

EmulatedUsbDevice& UsbfsTestbed::Add(const EmulatedDeviceSetup& setup,
                                     std::shared_ptr<const sim::MemoryImage> memory) {
    // Devnums are never reused, even after Remove.
    const int devnum = nextDevnum++;
    Entry entry;
    // Port 3 gives kernel name "1-3" and syspath /sys/devices/usb1/1-3.
    const std::string name = "1-" + std::to_string(setup.port);
    entry.syspath = "/sys/devices/usb1/" + name;
    entry.device =
        std::make_unique<EmulatedUsbDevice>(setup, std::move(memory), Devnode(devnum), name);

    std::vector<std::uint8_t> descriptors = entry.device->Model().DeviceDescriptor();
    // Byte 4 of a USB device descriptor is bDeviceClass.
    if (setup.deviceClass) descriptors[4] = *setup.deviceClass;
    const std::vector<std::uint8_t>& config = entry.device->Model().ConfigurationDescriptor();
    // The sysfs descriptors attribute is the device descriptor followed by the configuration
    // descriptor, which is what libusb parses.
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    AddEntry("/devices/usb1/" + name, devnum,
             {{"idVendor", Hex4(setup.settings.vendorId)},
              {"idProduct", Hex4(setup.settings.productId)}},
             descriptors);
    // Set apart from the text form so that any bytes at all can be tried as a serial number.
    if (setup.serialInSysfs && !setup.settings.serial.empty()) {
        const std::string serial = setup.settings.serial + "\n";
        umockdev_testbed_set_attribute(testbed, entry.syspath.c_str(), "serial", serial.c_str());
    }

    GError* error = nullptr;
    // From here on, every ioctl on the node runs HandleIoctl on umockdev's thread.
    umockdev_testbed_attach_ioctl(testbed, entry.device->Devnode().c_str(), entry.device->Handler(),
                                  &error);
    Check(error, "attach_ioctl");
    entries.push_back(std::move(entry));
    // The reference stays valid when entries grows, because each device lives behind its own
    // unique_ptr.
    return *entries.back().device;
}

void UsbfsTestbed::Remove(EmulatedUsbDevice& device) {
    for (Entry& entry : entries) {
        if (entry.device.get() != &device) continue;
        umockdev_testbed_detach_ioctl(testbed, device.Devnode().c_str(), nullptr);
        // udev announces the removal while the sysfs entry still exists; libusb drops the
        // device from its list when it reads the announcement.
        umockdev_testbed_uevent(testbed, entry.syspath.c_str(), "remove");
        // The EmulatedUsbDevice stays in entries, so references the test holds remain usable after
        // the removal.
        umockdev_testbed_remove_device(testbed, entry.syspath.c_str());
        entry.syspath.clear();
        return;
    }
}

void UsbfsTestbed::DenyAccess(EmulatedUsbDevice& device) {
    // The node's file lies under the testbed root; the string is freed with g_free once it has
    // been copied.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string node = std::string(root) + device.Devnode();
    g_free(root);
    ::chmod(node.c_str(), 0);
}

WithoutFileAccessOverride::WithoutFileAccessOverride() {
    // An ordinary user has no override to drop, so nothing is saved and the destructor does
    // nothing.
    if (geteuid() != 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 capability sets span two 32-bit words, and both are saved.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    savedEffective[0] = data[0].effective;
    savedEffective[1] = data[1].effective;
    // Clears only these two bits from the effective set and keeps the permitted set, so the
    // destructor can raise them again.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // dropped stays false on failure, so the destructor leaves the set alone.
    dropped = syscall(SYS_capset, &header, data) == 0;
}

WithoutFileAccessOverride::~WithoutFileAccessOverride() {
    if (!dropped) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    data[0].effective = savedEffective[0];
    data[1].effective = savedEffective[1];
    syscall(SYS_capset, &header, data);
}

std::shared_ptr<const sim::MemoryImage> AddressPatternMemory() {
    // Built once per process on first use and shared read-only by every caller.
    static const std::shared_ptr<const sim::MemoryImage> MEMORY = [] {
        std::vector<std::uint8_t> raw(sim::MemoryImage::SIZE);
        for (std::uint32_t address = 0; address < raw.size(); address += 4) {
            for (int i = 0; i < 4; ++i)
                raw[address + i] = static_cast<std::uint8_t>(address >> (8 * i));
        }
        auto image = std::make_shared<sim::MemoryImage>();
        image->LoadRaw(raw);
        return image;
    }();
    return MEMORY;
}

}  // namespace pxtest
