#pragma once
// Devices on an emulated Linux USB stack: umockdev builds their sysfs entries and usbfs nodes,
// and an ioctl handler on each node plays the kernel's usbfs (claims, URBs, reaping) in front
// of the virtual device's model. libusb runs unchanged on top, so the backend is tested for
// real without hardware. Needs the process to run under umockdev's preload library.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_model.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace pxtest {

// usbfs capabilities of a current kernel on a host controller with scatter-gather (xHCI).
std::uint32_t ModernUsbfsCapabilities();

struct EmulatedDeviceSetup {
    sim::DeviceSettings settings;
    // The root hub port of bus 1 the device is plugged into (kernel name "1-<port>").
    std::uint8_t port = 1;
    // Whether the kernel shows the serial number in sysfs (it does when the device has one).
    bool serialInSysfs = true;
    std::uint32_t capabilities = ModernUsbfsCapabilities();
    // Replaces the device class in the descriptors the kernel shows (the model's is 0: each
    // interface has its own class).
    std::optional<std::uint8_t> deviceClass;
    // A kernel driver bound to interface 0 (empty: none).
    std::string boundDriver;
};

// usbdevfs_urb's type of a control transfer.
constexpr std::uint8_t URB_TYPE_CONTROL = 2;

struct UrbRecord {
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    std::uint32_t length = 0;
    std::uintptr_t buffer = 0;  // the address in the caller's memory
    std::uint32_t flags = 0;
};

// Counts of the usbfs requests other than URBs.
struct UsbfsCalls {
    std::vector<unsigned int> claimed;  // interface numbers, in the order claimed
    std::vector<unsigned int> released;
    int driverDisconnects = 0;
    int driverConnects = 0;
    int discards = 0;
    std::vector<std::uint8_t> clearedHalts;
};

class EmulatedUsbDevice {
  public:
    EmulatedUsbDevice(const EmulatedDeviceSetup& setup,
                      std::shared_ptr<const sim::MemoryImage> memory, std::string devnode,
                      std::string sysfsName);
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    const std::string& Devnode() const { return devnode; }
    const std::string& SysfsName() const { return sysfsName; }
    const sim::DeviceModel& Model() const { return model; }
    UMockdevIoctlBase* Handler() const { return handler; }

    // Faults of the bus rather than of the device's firmware.
    void FailSubmissionsAbove(std::uint32_t bytes);  // SUBMITURB fails with ENOMEM
    void StallNextIn();                              // the IN endpoint halts until cleared
    void OverflowNextIn();                           // the device babbles past the buffer
    void TakeNoMoreOuts();  // bulk OUT URBs wait (NAKed) until they are discarded
    // Bulk IN URBs wait (NAKed) until ServeOneIn lets the first of them through: a slow device
    // paced by the test.
    void HoldIns();
    void ServeOneIn();
    void Unplug();  // drops off the bus now
    // The link breaks, as when a USB/IP connection or a cable goes: waiting and new URBs end
    // with a protocol error (-EPROTO; a bulk IN reports its whole length, as vhci-hcd does) while
    // the device still counts as attached, until Unplug() takes it off the bus or MendLink().
    void BreakLink();
    void MendLink();

    // Waits (at most `limit`) until a bulk IN request waits in the emulated kernel for data.
    bool WaitForWaitingIn(std::chrono::milliseconds limit);

    std::vector<UrbRecord> Urbs() const;
    UsbfsCalls Calls() const;
    std::string BoundDriver() const;
    void ClearRecords();

  private:
    struct Urb;
    static int HandleIoctlThunk(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                                void* self);
    bool HandleIoctl(UMockdevIoctlClient* client);
    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void ServeControl(Urb& urb);
    void ServeIn();
    void CompleteAllFlying(int status);

    const std::string devnode;
    const std::string sysfsName;
    const std::uint32_t capabilities;
    sim::DeviceModel model;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex lock;  // the handler runs on umockdev's worker thread
    std::condition_variable inWaiting;
    sim::DeviceSession session;
    std::vector<std::unique_ptr<Urb>> flying;     // submitted IN URBs waiting for data
    std::vector<std::unique_ptr<Urb>> heldOuts;   // submitted OUT URBs the device does not take
    std::vector<std::unique_ptr<Urb>> completed;  // waiting to be reaped
    std::string boundDriver;
    std::string detachedDriver;
    std::uint32_t submitLimit = 0;  // 0: none
    bool stallPending = false;
    bool halted = false;
    bool overflowPending = false;
    bool outsHeld = false;
    bool insHeld = false;
    int insAllowed = 0;  // while insHeld: how many waiting IN URBs may still be answered
    bool gone = false;
    bool linkBroken = false;
    std::vector<UrbRecord> urbs;
    UsbfsCalls calls;
};

class UsbfsTestbed {
  public:
    // False when the process does not run under umockdev's preload library.
    static bool Available();

    // A bus with its root hub, as on a machine with USB; without it, a machine that has no USB
    // at all until AddRootHub.
    explicit UsbfsTestbed(bool withRootHub = true);
    ~UsbfsTestbed();
    UsbfsTestbed(const UsbfsTestbed&) = delete;
    UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

    // The bus appears, as when a USB controller's driver is loaded.
    bool AddRootHub();
    // Plugs in a device whose memory is `memory`.
    EmulatedUsbDevice& Add(const EmulatedDeviceSetup& setup,
                           std::shared_ptr<const sim::MemoryImage> memory);
    // Takes the device's entries out of sysfs and /dev, as the kernel does after an unplug.
    void Remove(EmulatedUsbDevice& device);
    // Makes the device's usbfs node unreadable for the user, as without the udev rule.
    void DenyAccess(EmulatedUsbDevice& device);

  private:
    bool AddEntry(const std::string& devpath, int devnum,
                  const std::vector<std::pair<std::string, std::string>>& attributes,
                  const std::vector<std::uint8_t>& descriptors);

    struct Entry {
        std::unique_ptr<EmulatedUsbDevice> device;
        std::string syspath;
    };

    UMockdevTestbed* testbed = nullptr;
    int nextDevnum = 2;
    std::vector<Entry> entries;
};

// For the scope of the object, this thread checks file permissions as an ordinary user does,
// even when the tests run as root. Does nothing for an ordinary user.
class WithoutFileAccessOverride {
  public:
    WithoutFileAccessOverride();
    ~WithoutFileAccessOverride();
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

  private:
    bool dropped = false;
    std::uint32_t savedEffective[2] = {0, 0};
};

// 16 MiB in which every 4-byte word holds its own address (little-endian), so a byte read from
// the wrong place, or not read at all, shows.
std::shared_ptr<const sim::MemoryImage> AddressPatternMemory();

}  // namespace pxtest
