#pragma once
// The seam between the WinUSB/SetupAPI stand-ins and the places USB devices come from.
// One UsbHost per backend (USB/IP client, libusb, the tests' fake); each opened device is one
// UsbHostDevice, owned by the handle that CreateFileW returned.
//
// Every operation returns a Windows error code (ERROR_SUCCESS on success); the caller turns it
// into the thread's last error. Backends never throw.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace platform {

// One vendor-specific USB interface that a backend can see.
struct UsbInterfaceInfo {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Names the backend and the device, stable while the device stays attached: printable
    // lower-case ASCII without '#', '\\' or blanks (it becomes the third token of the interface
    // path). An interface with another instance is listed but cannot be queried or opened.
    std::string instance;
    // The interface number of an interface of a composite device; -1 for a device that has
    // only the one interface (no "&mi_NN" in the path).
    int compositeInterface = -1;
};

class UsbHostDevice {
  public:
    virtual ~UsbHostDevice() = default;

    // GET_DESCRIPTOR on the default control pipe; *transferred may be below length.
    virtual DWORD GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                                std::uint8_t* buffer, std::uint32_t length,
                                std::uint32_t* transferred) = 0;
    // Bulk OUT on endpoint address `endpoint` (e.g. 0x02), and bulk IN (e.g. 0x81) straight
    // into `buffer`. A timeoutMs of 0 waits without limit; otherwise the transfer is cancelled
    // on the wire after that many milliseconds and ERROR_SEM_TIMEOUT is returned. A late answer
    // is never delivered to a later call.
    virtual DWORD BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t timeoutMs, std::uint32_t* transferred) = 0;
    virtual DWORD BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                         std::uint32_t timeoutMs, std::uint32_t* transferred) = 0;
};

class UsbHost {
  public:
    virtual ~UsbHost() = default;

    // Fills *interfaces with the interfaces attached now, in a stable order. A failure (the
    // host cannot be reached or asked) returns its Windows error and makes the whole device
    // information set fail, so a caller never mistakes it for "no device attached".
    virtual DWORD Enumerate(std::vector<UsbInterfaceInfo>* interfaces) = 0;
    // Opens one of the interfaces that Enumerate reported (matched by instance and interface).
    // ERROR_FILE_NOT_FOUND when it is no longer attached.
    virtual DWORD Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) = 0;
};

// The backends in enumeration order. In the shipped binaries: libusb, then the USB/IP client
// (which touches nothing unless USBIP_SERVERS is set). Tests may replace the list.
std::vector<UsbHost*> UsbHosts();
// Replaces the list for this process (tests only); pass an empty list to get the defaults back.
void SetUsbHostsForTesting(std::vector<UsbHost*> hosts);

// "\\?\usb#vid_1d7c&pid_02b4[&mi_NN]#<instance>#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}"
std::u16string InterfacePath(const UsbInterfaceInfo& info);

}  // namespace platform
