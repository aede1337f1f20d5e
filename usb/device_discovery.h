#pragma once
// Finds the device interface paths of the attached devices of the one supported kind.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace TqUsb {

extern const std::u16string DEVICE_ID_TOKEN;  // u"vid_1d7c&pid_02b4"

// Paths in the enumeration's member order, each as reported. Never fails: an error ends the
// search and returns what was found until then.
std::vector<std::u16string> FindDevicePaths();
std::int64_t GetDeviceCount();
// The matching devices attached now that have this path (ASCII case ignored, as the system
// opens paths): 1 while the device is there, 0 once it is gone.
std::int64_t GetDeviceCount(const std::u16string& path);

}  // namespace TqUsb
