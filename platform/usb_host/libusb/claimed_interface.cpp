#include "platform/usb_host/libusb/libusb_handles.h"

namespace platform::libusb {

int ClaimedInterface::Claim(libusb_device_handle* handle, int number, ClaimedInterface* claimed) {
    bool detached = false;
    // Errors of the query are left to the claim to report: it fails for the same reasons.
    if (libusb_kernel_driver_active(handle, number) == 1) {
        int rc = libusb_detach_kernel_driver(handle, number);
        if (rc == LIBUSB_SUCCESS) {
            detached = true;
        } else if (rc != LIBUSB_ERROR_NOT_FOUND) {  // NOT_FOUND: it let go by itself meanwhile
            return rc;
        }
    }
    int rc = libusb_claim_interface(handle, number);
    if (rc != LIBUSB_SUCCESS) {
        if (detached) libusb_attach_kernel_driver(handle, number);
        return rc;
    }
    ClaimedInterface result;
    result.handle = handle;
    result.number = number;
    result.driverDetached = detached;
    *claimed = std::move(result);
    return LIBUSB_SUCCESS;
}

void ClaimedInterface::Release() {
    if (!handle) return;
    // Both fail harmlessly when the device is gone; there is nothing left to give back then.
    libusb_release_interface(handle, number);
    if (driverDetached) libusb_attach_kernel_driver(handle, number);
    handle = nullptr;
}

}  // namespace platform::libusb
