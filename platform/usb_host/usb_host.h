#pragma once
// The seam between the WinUSB/SetupAPI stand-ins and the places USB devices come from.
// One UsbHost per backend (USB/IP client, libusb, the tests' fake); each opened device is one
// UsbHostDevice, owned by the handle that CreateFileW returned.
//
// What every backend owes the stand-ins above it:
// - Results: every operation returns a Windows error code (ERROR_SUCCESS on success), which
//   the caller turns into the thread's last error; backends never throw. The codes say what
//   WinUSB would: ERROR_SEM_TIMEOUT for a time limit that ran out, ERROR_DEVICE_NOT_CONNECTED
//   for a device that went away while open, ERROR_FILE_NOT_FOUND for one gone before it was
//   opened, ERROR_ACCESS_DENIED or ERROR_BUSY for one this user may not have, ERROR_GEN_FAILURE
//   for a stalled pipe or a transfer the device spoiled. *transferred always holds what moved,
//   also when the call failed.
// - Time: no call waits without a bound of its own. Enumerate and Open ask each place devices
//   come from under a limit of seconds (an unreachable server costs at most its limit); a
//   transfer ends by its timeoutMs, and after a time-out it is cancelled on the wire before the
//   call returns. Only a transfer given timeoutMs 0 waits for the device; the tool never asks
//   for one.
// - Threads: a UsbHost may be called from several threads at once (a device open on one while
//   another enumerates); a UsbHostDevice serialises its own calls. No backend calls back into
//   the layer above or keeps a thread running between calls.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace platform {

// A bulk or interrupt endpoint in the given direction: number 1-15, bit 7 the direction, no
// other bits. Endpoint 0 is the control pipe.
inline bool IsDataEndpoint(std::uint8_t endpoint, bool in) {
    return (endpoint & 0x70) == 0 && (endpoint & 0x0F) != 0 && ((endpoint & 0x80) != 0) == in;
}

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
    // The same, looking also for the device whose instance is `instance` where the host keeps
    // only part of what it is told (the devices of a USB/IP server past what the run keeps of
    // one server). A host that keeps everything simply enumerates.
    virtual DWORD EnumerateLookingFor(const std::string& instance,
                                      std::vector<UsbInterfaceInfo>* interfaces) {
        (void)instance;
        return Enumerate(interfaces);
    }
    // Opens one of the interfaces that Enumerate reported (matched by instance and interface).
    // ERROR_FILE_NOT_FOUND when it is no longer attached.
    virtual DWORD Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) = 0;
};

#ifndef _WIN32
// This system's hosts: libusb, then the USB/IP client (which touches nothing unless
// USBIP_SERVERS is set). Windows has none of its own: the SDK itself finds the devices.
std::vector<UsbHost*> DefaultUsbHosts();
#endif

}  // namespace platform
