#pragma once
// The device connection: chooses the device, runs the version/status handshake, and reads
// device memory in chunks of at most 1 MiB straight into the caller's buffer.

#include <cstdint>
#include <memory>
#include <string>

#include "usb/hw_access_usb.h"
#include "usb/patterns.h"

namespace TqUsb {

class CUsbDevice {
  public:
    // Status codes of the connection itself; any other nonzero value comes from the driver.
    static constexpr std::int32_t STATUS_NO_DRIVER = 12;
    static constexpr std::int32_t STATUS_BAD_ANSWER = 13;
    static constexpr std::int32_t STATUS_VERSION_TOO_OLD = 20;
    static constexpr std::int32_t STATUS_CANCELLED = -1;

    // Creates a CHwAccessWinUsbDriver.
    CUsbDevice();
    // Uses the given driver (nullptr: a connection without a driver).
    explicit CUsbDevice(std::unique_ptr<CHwAccessUsb> driver);
    ~CUsbDevice();
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    // An empty path asks discovery for the single matching device.
    std::int32_t Open(const std::u16string& path);
    std::int32_t Close();
    std::int32_t QueryVersion(std::uint32_t* version);
    std::int32_t QueryStatus();
    std::int32_t ReadMemory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer);

    std::uint32_t Version() const { return version; }
    const std::u16string& DevicePath() const { return devicePath; }
    // Kept for callers that get only a summary of what went wrong (a save that copied nothing):
    // the statuses of the version and the status command of the last Open, and of the last
    // ReadMemory.
    std::int32_t VersionStatus() const { return versionStatus; }
    std::int32_t StatusCommandStatus() const { return statusCommandStatus; }
    std::int32_t LastReadStatus() const { return lastReadStatus; }

  private:
    std::int32_t ReadInChunks(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer);

    CPatterns patterns;
    std::unique_ptr<CHwAccessUsb> driver;
    std::uint32_t version = 0;
    std::u16string devicePath;
    std::int32_t versionStatus = 0;
    std::int32_t statusCommandStatus = 0;
    std::int32_t lastReadStatus = 0;
};

}  // namespace TqUsb
