#include "app/device_list.h"

#include <cstdio>
#include <string>

#include "platform/device_path_text.h"
#include "usb/device_discovery.h"

void PrintDeviceList() {
    for (const std::u16string& path : TqUsb::FindDevicePaths()) {
        // One device, one line, whatever a backend or server put into its path.
        std::string line = platform::PrintableDevicePath(path);
        const std::string about = platform::DescribeDevicePath(path);
        if (!about.empty()) line += "\t" + about;
        std::printf("%s\n", line.c_str());
    }
}
