#include "platform/usb_host/libusb/libusb_open_device.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/last_error.h"
#include "platform/usb_host/libusb/libusb_errors.h"

namespace platform::libusb {
namespace {

// WinUSB's default time limit for control transfers; the descriptor read has no policy of its own.
constexpr unsigned int CONTROL_TIMEOUT_MS = 5000;

// When the kernel cannot take a bulk request whole (the usbfs memory budget that all processes
// share is spent, or no contiguous buffer of that size is free), the request is made again in
// pieces of the size that every kernel accepts. It is a multiple of every bulk packet size, so
// only the device's last packet can be short.
constexpr std::uint32_t FALLBACK_PIECE = 16 * 1024;

// How long a device whose transfer failed on the bus may take to be reported gone, and the
// limit of each request that asks whether it is still there.
constexpr auto DEPARTURE_WINDOW = std::chrono::milliseconds(1000);
constexpr unsigned int PRESENCE_REQUEST_TIMEOUT_MS = 200;
constexpr auto PRESENCE_RETRY = std::chrono::milliseconds(20);

}  // namespace

DWORD LibUsbOpenDevice::Open(ContextPtr context, libusb_device* device, int interfaceNumber,
                             std::unique_ptr<UsbHostDevice>* opened) {
    libusb_device_handle* raw = nullptr;
    int rc = libusb_open(device, &raw);
    if (rc == LIBUSB_ERROR_NO_DEVICE) return ERROR_FILE_NOT_FOUND;
    if (rc != LIBUSB_SUCCESS) return WinErrorFromLibUsb(rc);
    HandlePtr handle(raw);

    ClaimedInterface claim;
    rc = ClaimedInterface::Claim(handle.get(), interfaceNumber, &claim);
    if (rc == LIBUSB_ERROR_NO_DEVICE) return ERROR_FILE_NOT_FOUND;
    if (rc != LIBUSB_SUCCESS) return WinErrorFromLibUsb(rc);

    opened->reset(new LibUsbOpenDevice(std::move(context), std::move(handle), std::move(claim)));
    return ERROR_SUCCESS;
}

LibUsbOpenDevice::LibUsbOpenDevice(ContextPtr context_, HandlePtr handle_, ClaimedInterface claim_)
    : context(std::move(context_)), handle(std::move(handle_)), claim(std::move(claim_)) {}

DWORD LibUsbOpenDevice::GetDescriptor(std::uint8_t type, std::uint8_t index,
                                      std::uint16_t languageId, std::uint8_t* buffer,
                                      std::uint32_t length, std::uint32_t* transferred) {
    *transferred = 0;
    // wLength is 16 bits; no descriptor is longer.
    auto wLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 0xFFFF));
    int rc = libusb_control_transfer(
        handle.get(), LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE,
        LIBUSB_REQUEST_GET_DESCRIPTOR, static_cast<std::uint16_t>((type << 8) | index), languageId,
        buffer, wLength, CONTROL_TIMEOUT_MS);
    if (rc < 0) return WinErrorFromLibUsb(rc);
    *transferred = std::min<std::uint32_t>(static_cast<std::uint32_t>(rc), wLength);
    return ERROR_SUCCESS;
}

DWORD LibUsbOpenDevice::BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer,
                                std::uint32_t length, std::uint32_t timeoutMs,
                                std::uint32_t* transferred) {
    *transferred = 0;
    if (length > INT_MAX) return ERROR_INVALID_PARAMETER;
    int moved = 0;
    // libusb takes a mutable buffer for both directions; an OUT transfer only reads it. On its
    // time limit libusb cancels the URB in the kernel before it returns.
    int rc = libusb_bulk_transfer(handle.get(), endpoint, const_cast<std::uint8_t*>(buffer),
                                  static_cast<int>(length), &moved, timeoutMs);
    return Finish(endpoint, rc, length, moved, transferred);
}

DWORD LibUsbOpenDevice::BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t timeoutMs, std::uint32_t* transferred) {
    *transferred = 0;
    if (length > INT_MAX) return ERROR_INVALID_PARAMETER;
    int moved = 0;
    // libusb splits the request into URBs as the kernel needs (one URB where the host controller
    // does scatter-gather, 16 KiB URBs on kernels with a per-request limit), all straight into
    // `buffer`. A timeout of 0 means no limit in both APIs.
    int rc = libusb_bulk_transfer(handle.get(), endpoint, buffer, static_cast<int>(length), &moved,
                                  timeoutMs);
    // NO_MEM comes back from the submission of the first URB only: nothing went on the wire.
    if (rc == LIBUSB_ERROR_NO_MEM && moved == 0 && length > FALLBACK_PIECE)
        return BulkInPieces(endpoint, buffer, length, timeoutMs, transferred);
    return Finish(endpoint, rc, length, moved, transferred);
}

DWORD LibUsbOpenDevice::BulkInPieces(std::uint8_t endpoint, std::uint8_t* buffer,
                                     std::uint32_t length, std::uint32_t timeoutMs,
                                     std::uint32_t* transferred) {
    using Clock = std::chrono::steady_clock;
    // The pipe's time limit holds for the whole request, not for each piece.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t done = 0;
    int rc = LIBUSB_SUCCESS;
    while (done < length) {
        unsigned int pieceTimeout = 0;
        if (timeoutMs != 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                rc = LIBUSB_ERROR_TIMEOUT;
                break;
            }
            pieceTimeout = static_cast<unsigned int>(left.count());
        }
        std::uint32_t piece = std::min(FALLBACK_PIECE, length - done);
        int moved = 0;
        rc = libusb_bulk_transfer(handle.get(), endpoint, buffer + done, static_cast<int>(piece),
                                  &moved, pieceTimeout);
        done += std::min(static_cast<std::uint32_t>(std::max(moved, 0)), piece);
        if (rc != LIBUSB_SUCCESS || static_cast<std::uint32_t>(moved) < piece) break;
    }
    return Finish(endpoint, rc, length, static_cast<int>(done), transferred);
}

DWORD LibUsbOpenDevice::Finish(std::uint8_t endpoint, int rc, std::uint32_t length, int moved,
                               std::uint32_t* transferred) {
    *transferred = std::min(static_cast<std::uint32_t>(std::max(moved, 0)), length);
    // A halted endpoint stays halted until the host clears it; without this every later
    // transfer on the pipe, in this run and the next, would fail the same way.
    if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle.get(), endpoint);
    if (rc == LIBUSB_ERROR_IO && LeftTheBus()) return ERROR_DEVICE_NOT_CONNECTED;
    return WinErrorFromLibUsb(rc);
}

// An unplug often reaches a transfer first as a protocol error (the host controller, or
// vhci-hcd when its connection goes, loses the device mid-transfer), and the kernel reports the
// device gone only a moment later. So after such an error the device is asked for its
// descriptor until it answers (still there: the transfer failed, no more), or usbfs says it is
// gone, or the window closes.
bool LibUsbOpenDevice::LeftTheBus() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + DEPARTURE_WINDOW;
    for (;;) {
        std::uint8_t descriptor[LIBUSB_DT_DEVICE_SIZE];
        const int rc = libusb_control_transfer(
            handle.get(),
            LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE,
            LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0, descriptor,
            LIBUSB_DT_DEVICE_SIZE, PRESENCE_REQUEST_TIMEOUT_MS);
        if (rc == LIBUSB_ERROR_NO_DEVICE) return true;
        if (rc >= 0 || rc == LIBUSB_ERROR_PIPE || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(PRESENCE_RETRY);
    }
}

}  // namespace platform::libusb
