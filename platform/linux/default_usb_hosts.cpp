// The USB hosts of a Linux machine: its own USB through libusb first, so devices plugged in
// here come before remote ones, then the USB/IP client (which touches nothing unless
// USBIP_SERVERS is set). Made on first use, kept for the process's life.

#include <memory>
#include <mutex>

#include "platform/usb_host/libusb/libusb_host.h"
#include "platform/usb_host/usb_host.h"
#include "platform/usb_host/usbip/usbip_host.h"

namespace platform {

std::vector<UsbHost*> DefaultUsbHosts() {
    static std::once_flag made;
    static std::vector<std::unique_ptr<UsbHost>>* hosts = nullptr;
    std::call_once(made, [] {
        hosts = new std::vector<std::unique_ptr<UsbHost>>;
        if (auto host = libusb::CreateLibUsbHost()) hosts->push_back(std::move(host));
        if (auto host = usbip::CreateUsbIpHost()) hosts->push_back(std::move(host));
    });
    std::vector<UsbHost*> list;
    for (auto& host : *hosts) list.push_back(host.get());
    return list;
}

}  // namespace platform
