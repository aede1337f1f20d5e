#pragma once
// CHwAccessUsb over WinUSB: a full device descriptor at open, a 2000 ms limit on both pipes,
// fixed pipes 0x81/0x02, and the named mutex "K31A_Read_Write" around Close, Read and Write.

#include <cstdint>
#include <string>

#include "usb/hw_access_usb.h"

namespace TqUsb {

class CHwAccessWinUsbDriver : public CHwAccessUsb {
  public:
    CHwAccessWinUsbDriver();
    ~CHwAccessWinUsbDriver() override;
    CHwAccessWinUsbDriver(const CHwAccessWinUsbDriver&) = delete;
    CHwAccessWinUsbDriver& operator=(const CHwAccessWinUsbDriver&) = delete;

    std::int32_t Open(const std::u16string& path) override;
    std::int32_t Close() override;
    std::int32_t Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout) override;
    std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length,
                       std::uint32_t timeout) override;
    std::int32_t PollCancel() override;

  private:
    // Windows handle types stay out of this header; these are HANDLE / WINUSB_INTERFACE_HANDLE.
    std::int32_t isOpen = 0;
    void* winUsbHandle = nullptr;
    void* deviceHandle = nullptr;
    void* mutexHandle = nullptr;
    bool mutexWaitRanOut = false;  // a wait for the mutex timed out: its holder is stuck
};

}  // namespace TqUsb
