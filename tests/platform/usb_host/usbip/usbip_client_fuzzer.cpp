// Feeds arbitrary server bytes to the USB/IP client: the first byte picks a device list or an
// import followed by a fixed series of transfers, the rest is everything the server says
// before it closes. Whatever arrives, the client ends each call with a status, writes only
// inside the buffers it was given, and never waits for more than the stream holds.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/linux/unique_fd.h"
#include "platform/usb_host/usbip/imported_device.h"
#include "tests/platform/usb_host/usbip/devlist_query.h"

namespace {

using platform::UniqueFd;
using platform::usbip::Deadline;

void Transfers(platform::UsbHostDevice& device) {
    std::uint32_t transferred = 0;
    auto descriptor = std::make_unique<std::uint8_t[]>(18);
    device.GetDescriptor(1, 0, 0, descriptor.get(), 18, &transferred);
    const std::uint8_t request[12] = {3, 0, 0, 0, 0, 0, 2, 0, 64, 0, 0, 0};
    device.BulkOut(0x02, request, sizeof request, 0, &transferred);
    // Exactly sized heap buffers, so a write past the end is caught.
    auto small = std::make_unique<std::uint8_t[]>(64);
    device.BulkIn(0x81, small.get(), 64, 0, &transferred);
    // With a time limit the receive goes the non-blocking way; the stream's end still comes
    // first, so the unlink path is left to the unit tests, which can hold an answer back.
    auto large = std::make_unique<std::uint8_t[]>(4096);
    device.BulkIn(0x81, large.get(), 4096, 2000, &transferred);
    device.BulkOut(0x02, request, sizeof request, 0, &transferred);
    device.BulkIn(0x81, small.get(), 64, 0, &transferred);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    UniqueFd server(pair[0]);
    UniqueFd client(pair[1]);
    // The input fits in the socket buffer, so the whole server side is written up front and
    // closed; the client meets the end of the stream instead of waiting.
    if (::write(server.Get(), data + 1, size - 1) != static_cast<ssize_t>(size - 1)) return 0;
    ::shutdown(server.Get(), SHUT_WR);

    const Deadline deadline = Deadline::In(std::chrono::milliseconds(1000));
    if (data[0] % 2 == 0) {
        std::vector<platform::usbip::ExportedDevice> devices;
        pxtest::QueryExportedDevicesOver(client.Get(), deadline, &devices);
        return 0;
    }
    std::unique_ptr<platform::UsbHostDevice> device;
    if (platform::usbip::ImportedDevice::ImportOver(std::move(client), "1-1", deadline, &device) ==
        0)
        Transfers(*device);
    return 0;
}
