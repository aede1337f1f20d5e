// A second process for the concurrency test: opens the one device through the whole stack,
// says "opened", waits for a line on stdin, then reads a range of memory `passes` times and
// compares it with the pattern.
//   usbip_reader <address> <length> <passes>
// Exit codes: 0 every pass matched, 2 bad arguments, 3 open failed, 4 a read failed,
// 5 the bytes differ.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/usb_host/usb_host.h"
#include "platform/usb_host/usbip/usbip_host.h"
#include "tests/platform/usb_host/usbip/memory_pattern.h"
#include "tests/support/test_seams.h"
#include "usb/usb_device.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const auto address = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const auto length = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const int passes = std::atoi(argv[3]);

    // Only the USB/IP servers named in the environment: no device of this machine joins in.
    auto host = platform::usbip::CreateUsbIpHost();
    platform::SetUsbHostsForTesting({host.get()});

    TqUsb::CUsbDevice device;
    if (device.Open(u"") != 0) return 3;
    std::fprintf(stderr, "opened\n");
    std::string go;
    std::getline(std::cin, go);

    const std::vector<std::uint8_t> expected = pxtest::PatternBytes(address, length);
    std::vector<std::uint8_t> buffer(length);
    for (int pass = 0; pass < passes; ++pass) {
        std::fill(buffer.begin(), buffer.end(), 0);
        if (device.ReadMemory(address, length, buffer.data()) != 0) return 4;
        if (buffer != expected) return 5;
    }
    device.Close();
    return 0;
}
