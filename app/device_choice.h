#pragma once
// The device a run works on: the single attached one, or the one the user named by its path.

#include <cstdint>
#include <string>

#include "usb/usb_device.h"

// Opens the connection on the chosen device: an empty path lets the connection find the single
// attached device. A named path must be one that discovery could report; any other (a
// composite device's interface, a device of another kind) is refused like an absent device.
std::int32_t OpenChosenDevice(TqUsb::CUsbDevice& connection, const std::u16string& path);

// The fresh count after the open. For the single attached device: every matching device, so
// that a second one attached meanwhile is noticed. For a named device: only that one, so that
// others attached beside it do not matter, while its unplugging since the open still shows as 0.
std::int64_t CountChosenDevices(const std::u16string& path);
