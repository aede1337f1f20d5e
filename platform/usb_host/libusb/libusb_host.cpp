#include "platform/usb_host/libusb/libusb_host.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/base/diagnostics.h"
#include "platform/last_error.h"
#include "platform/usb_host/instance_names.h"
#include "platform/usb_host/libusb/device_instance.h"
#include "platform/usb_host/libusb/libusb_errors.h"
#include "platform/usb_host/libusb/libusb_handles.h"
#include "platform/usb_host/libusb/libusb_open_device.h"

namespace platform::libusb {
namespace {

// The deepest port chain USB 3 allows.
constexpr int MAX_PORT_DEPTH = 7;

struct Candidate {
    UsbInterfaceInfo info;
    libusb_device* device = nullptr;  // owned by the scan's device list
    int interfaceNumber = -1;
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
};

// Whether this machine has USB at all: the kernel's USB core shows /sys/bus/usb as soon as it is
// loaded, and usbfs's device nodes live under /dev/bus/usb, which a container may be given
// without /sys. With neither, libusb can find nothing, and starting it (its udev monitor and
// event thread, its walk of /sys) would cost every run about half a millisecond for nothing.
// Asked at every enumeration, so USB that appears later is searched then.
bool MachineHasUsb() {
    return ::access("/sys/bus/usb", F_OK) == 0 || ::access("/dev/bus/usb", F_OK) == 0;
}

bool SameInterface(const UsbInterfaceInfo& a, const UsbInterfaceInfo& b) {
    return a.vendorId == b.vendorId && a.productId == b.productId && a.instance == b.instance &&
           a.compositeInterface == b.compositeInterface;
}

// The configuration the kernel selected; a device that is not configured shows its first one.
// Both come from the descriptors the kernel cached, so no access to the device is needed.
ConfigPtr ConfigOf(libusb_device* device) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) == LIBUSB_SUCCESS) return ConfigPtr(raw);
    if (libusb_get_config_descriptor(device, 0, &raw) == LIBUSB_SUCCESS) return ConfigPtr(raw);
    return nullptr;
}

// One look at the bus: the vendor-specific interfaces of every device, in bus and port order.
class Scan {
  public:
    DWORD Run(libusb_context* context) {
        libusb_device** raw = nullptr;
        ssize_t count = libusb_get_device_list(context, &raw);
        if (count < 0) return WinErrorFromLibUsb(static_cast<int>(count));
        list.reset(raw);
        for (ssize_t i = 0; i < count; ++i) AddDevice(raw[i]);
        NameInstances();
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return std::tie(a.bus, a.ports, a.interfaceNumber) <
                   std::tie(b.bus, b.ports, b.interfaceNumber);
        });
        return ERROR_SUCCESS;
    }

    const std::vector<Candidate>& Candidates() const { return candidates; }

  private:
    void AddDevice(libusb_device* device) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return;
        ConfigPtr config = ConfigOf(device);
        if (!config) return;
        std::uint8_t ports[MAX_PORT_DEPTH];
        int depth = libusb_get_port_numbers(device, ports, MAX_PORT_DEPTH);
        // An interface without any setting has no class; 0x00 keeps it from being listed.
        std::vector<std::uint8_t> classes(config->bNumInterfaces, 0x00);
        for (std::size_t i = 0; i < classes.size(); ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting >= 1) classes[i] = interface.altsetting[0].bInterfaceClass;
        }
        for (const ShownInterface& shown :
             VendorInterfacesShown(descriptor.bDeviceClass, classes)) {
            const libusb_interface_descriptor& setting =
                config->interface[shown.index].altsetting[0];
            Candidate candidate;
            candidate.info.vendorId = descriptor.idVendor;
            candidate.info.productId = descriptor.idProduct;
            candidate.info.compositeInterface = shown.namedInPath ? setting.bInterfaceNumber : -1;
            candidate.device = device;
            candidate.interfaceNumber = setting.bInterfaceNumber;
            candidate.bus = libusb_get_bus_number(device);
            if (depth > 0) candidate.ports.assign(ports, ports + depth);
            candidates.push_back(std::move(candidate));
        }
    }

    // The serial names the device where it can; two devices that report the same serial are
    // named by their ports instead, so that each path still opens exactly one device.
    void NameInstances() {
        using Location = std::pair<std::uint8_t, std::vector<std::uint8_t>>;
        std::map<Location, std::string> bySerial;
        std::map<std::string, std::set<Location>> holders;
        for (const Candidate& candidate : candidates) {
            Location location{candidate.bus, candidate.ports};
            if (bySerial.count(location)) continue;
            std::optional<std::string> serial =
                ReadKernelSerial(SysfsDeviceName(candidate.bus, candidate.ports));
            std::optional<std::string> instance = serial ? SerialInstance(*serial) : std::nullopt;
            bySerial[location] = instance.value_or("");
            if (instance) holders[*instance].insert(location);
        }
        for (Candidate& candidate : candidates) {
            const std::string& serialInstance = bySerial[{candidate.bus, candidate.ports}];
            const bool unique = !serialInstance.empty() && holders[serialInstance].size() == 1;
            candidate.info.instance =
                unique ? serialInstance
                       : PortInstance(SysfsDeviceName(candidate.bus, candidate.ports));
        }
    }

    DeviceListPtr list;
    std::vector<Candidate> candidates;
};

class LibUsbHost final : public UsbHost {
  public:
    DWORD Enumerate(std::vector<UsbInterfaceInfo>* interfaces) override {
        interfaces->clear();
        if (!MachineHasUsb()) {
            Diagnostic(
                "this machine's USB searched: it has none (no /sys/bus/usb, no /dev/bus/usb)");
            return ERROR_SUCCESS;
        }
        ContextPtr context = Context();
        if (!context) {
            Diagnostic("this machine's USB not searched: libusb did not start (%s)", initError);
            return ERROR_SUCCESS;
        }
        Scan scan;
        if (DWORD error = scan.Run(context.get())) {
            Diagnostic("this machine's USB could not be searched: libusb error (Windows code %lu)",
                       static_cast<unsigned long>(error));
            return error;
        }
        for (const Candidate& candidate : scan.Candidates()) interfaces->push_back(candidate.info);
        Diagnostic("this machine's USB searched (libusb): %zu vendor-specific interface(s)",
                   interfaces->size());
        return ERROR_SUCCESS;
    }

    DWORD Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) override {
        if (!MachineHasUsb()) return ERROR_FILE_NOT_FOUND;
        ContextPtr context = Context();
        if (!context) return ERROR_FILE_NOT_FOUND;
        Scan scan;
        if (DWORD error = scan.Run(context.get())) return error;
        for (const Candidate& candidate : scan.Candidates()) {
            if (SameInterface(candidate.info, which))
                return LibUsbOpenDevice::Open(context, candidate.device, candidate.interfaceNumber,
                                              device);
        }
        return ERROR_FILE_NOT_FOUND;
    }

  private:
    // Made on first use and only once: a machine whose usbfs libusb cannot use (a container, a
    // build host) simply has no local devices, and asking again would not change that.
    ContextPtr Context() {
        std::lock_guard<std::mutex> guard(lock);
        if (!initTried) {
            initTried = true;
            libusb_context* raw = nullptr;
            const int result = libusb_init(&raw);
            if (result == LIBUSB_SUCCESS) {
                sharedContext.reset(raw, libusb_exit);
            } else {
                initError = libusb_error_name(result);
            }
        }
        return sharedContext;
    }

    std::mutex lock;
    bool initTried = false;
    const char* initError = "";  // libusb's name for why it did not start; static storage
    ContextPtr sharedContext;
};

}  // namespace

std::unique_ptr<UsbHost> CreateLibUsbHost() { return std::make_unique<LibUsbHost>(); }

}  // namespace platform::libusb
