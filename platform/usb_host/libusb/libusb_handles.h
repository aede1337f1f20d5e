#pragma once
// Owners for libusb's resources. The context is shared: an open device keeps it alive, so a
// device handle never outlives the context it came from, whatever order statics die in.

#include <libusb.h>

#include <memory>

namespace platform::libusb {

using ContextPtr = std::shared_ptr<libusb_context>;

struct DeviceListFree {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceListPtr = std::unique_ptr<libusb_device*[], DeviceListFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;

// One claimed interface. Releasing it gives a kernel driver back only if claiming took it away.
class ClaimedInterface {
  public:
    ClaimedInterface() = default;
    ~ClaimedInterface() { Release(); }
    ClaimedInterface(ClaimedInterface&& other) noexcept { *this = std::move(other); }
    ClaimedInterface& operator=(ClaimedInterface&& other) noexcept {
        if (this != &other) {
            Release();
            handle = other.handle;
            number = other.number;
            driverDetached = other.driverDetached;
            other.handle = nullptr;
        }
        return *this;
    }
    ClaimedInterface(const ClaimedInterface&) = delete;
    ClaimedInterface& operator=(const ClaimedInterface&) = delete;

    // Detaches a bound kernel driver, then claims. Returns a libusb error code; on failure the
    // driver is given back and *claimed is left empty.
    static int Claim(libusb_device_handle* handle, int number, ClaimedInterface* claimed);

  private:
    void Release();

    libusb_device_handle* handle = nullptr;
    int number = -1;
    bool driverDetached = false;
};

}  // namespace platform::libusb
