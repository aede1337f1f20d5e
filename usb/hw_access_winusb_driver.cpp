#include "usb/hw_access_winusb_driver.h"

#include "platform/base/diagnostics.h"
#include "platform/console.h"
#include "platform/console_control.h"
#include "platform/kernel32.h"
#include "platform/winusb_calls.h"
#include "wire/device_protocol.h"

namespace TqUsb {
namespace {

constexpr char16_t MUTEX_NAME[] = u"K31A_Read_Write";
// The only time limits: a device that does not take a command or does not answer it ends the
// transfer here, whatever the caller asked for. The OUT pipe gets one too, or a device that
// stops taking data would hang the run, and every other run waiting for the mutex with it.
constexpr ULONG PIPE_TIMEOUT_MS = 2000;

// How long Close, Read and Write wait for the mutex. The longest legitimate hold is one
// transfer, and each ends by the pipe limit above plus, over USB/IP, up to 1000 ms for the
// server to confirm the cancellation: 3000 ms. Twice that leaves room for a loaded machine,
// while a holder that was stopped (Ctrl-Z) or hangs keeps nobody waiting for ever: the wait
// result (WAIT_TIMEOUT) is printed as any other and the call goes on.
constexpr DWORD MUTEX_WAIT_MS = 6000;
// The longest that a request to end the run waits for a wait for the mutex to notice it.
constexpr DWORD MUTEX_SLICE_MS = 50;

// Holds the cross-process mutex for one Close, Read or Write. The wait result is reported to
// the caller, who prints it and carries on: a failed, abandoned or timed-out wait never stops
// a transfer. Once a wait has run out, the holder is taken to be stuck: later waits of the
// same driver only look whether the mutex is free, so a frozen holder costs a run one bound,
// not one per call.
class MutexWait {
  public:
    MutexWait(HANDLE mutex, bool* waitRanOut)
        : handle(mutex), result(WaitInSlices(mutex, *waitRanOut ? 0 : MUTEX_WAIT_MS)) {
        if (result == WAIT_TIMEOUT && !Interrupted()) *waitRanOut = true;
    }
    ~MutexWait() {
        // Released only when owned: after WAIT_FAILED or WAIT_TIMEOUT nothing of it is ours.
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(handle);
    }
    MutexWait(const MutexWait&) = delete;
    MutexWait& operator=(const MutexWait&) = delete;

    // As printed: 128 for an abandoned mutex, 258 for a timed-out wait, -1 for a failed wait.
    std::int32_t Result() const { return static_cast<std::int32_t>(result); }
    // The user asked the run to end while it waited: the mutex is not ours, and the call that
    // waited is not to be made.
    static bool Interrupted() { return platform::ConsoleControlSignal() != 0; }

  private:
    // In short slices, so that a request to end the run (Ctrl-C) cuts a long wait short.
    static DWORD WaitInSlices(HANDLE mutex, DWORD milliseconds) {
        for (DWORD waited = 0;;) {
            // Once the run is to end, the mutex is only looked at.
            const DWORD slice = Interrupted()                            ? 0
                                : milliseconds - waited < MUTEX_SLICE_MS ? milliseconds - waited
                                                                         : MUTEX_SLICE_MS;
            const DWORD result = WaitForSingleObject(mutex, slice);
            if (result == WAIT_TIMEOUT && waited == 0 && slice < milliseconds)
                platform::Diagnostic("another run holds the device's lock: waiting up to %lu ms",
                                     static_cast<unsigned long>(milliseconds));
            waited += slice;
            if (result != WAIT_TIMEOUT || waited >= milliseconds || Interrupted()) return result;
        }
    }

    HANDLE handle;
    DWORD result;
};

std::int32_t LastErrorStatus() { return static_cast<std::int32_t>(GetLastError()); }

}  // namespace

CHwAccessWinUsbDriver::CHwAccessWinUsbDriver() {
    // Opens the mutex when another process created it first; it is shared then.
    mutexHandle = CreateMutexW(nullptr, /*initialOwner=*/0, MUTEX_NAME);
    if (mutexHandle == nullptr) ConsoleWPrintf(u"CreateMutex error: %d\n", LastErrorStatus());
}

// Unlike the transfers this takes no mutex: it only lets go of what this object holds.
CHwAccessWinUsbDriver::~CHwAccessWinUsbDriver() {
    if (isOpen) {
        WinUsb_Free(winUsbHandle);
        CloseHandle(deviceHandle);
    }
    if (mutexHandle != nullptr) CloseHandle(mutexHandle);
}

// Not under the mutex. A second Open on an open driver is a no-op that reports success.
std::int32_t CHwAccessWinUsbDriver::Open(const std::u16string& path) {
    if (isOpen) return 0;

    deviceHandle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (deviceHandle == INVALID_HANDLE_VALUE) {
        const HRESULT status = HRESULT_FROM_WIN32(GetLastError());
        deviceHandle = nullptr;
        return status;
    }
    if (!WinUsb_Initialize(deviceHandle, &winUsbHandle)) {
        // Taken before CloseHandle, which may overwrite the last error.
        const HRESULT status = HRESULT_FROM_WIN32(GetLastError());
        CloseHandle(deviceHandle);
        deviceHandle = nullptr;
        winUsbHandle = nullptr;
        return status;
    }
    isOpen = 1;

    // The descriptor's contents are not used: a full read only proves the device answers.
    UCHAR descriptor[wire::device::DEVICE_DESCRIPTOR_LENGTH] = {};
    ULONG transferred = 0;
    const BOOL gotDescriptor = WinUsb_GetDescriptor(winUsbHandle, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                                    descriptor, sizeof(descriptor), &transferred);
    if (!gotDescriptor || transferred != sizeof(descriptor)) {
        // A read that Ctrl-C cut short is no device error: the run's own report says why.
        if (!MutexWait::Interrupted()) ConsoleWPrintf(u"Open device error: %d", LastErrorStatus());
        Close();
        return 1;
    }

    ULONG timeout = PIPE_TIMEOUT_MS;
    // A device that refuses the policy still works, only without that limit.
    WinUsb_SetPipePolicy(winUsbHandle, wire::device::BULK_IN_PIPE, PIPE_TRANSFER_TIMEOUT,
                         sizeof(timeout), &timeout);
    WinUsb_SetPipePolicy(winUsbHandle, wire::device::BULK_OUT_PIPE, PIPE_TRANSFER_TIMEOUT,
                         sizeof(timeout), &timeout);
    return 0;
}

std::int32_t CHwAccessWinUsbDriver::Close() {
    const MutexWait lock(mutexHandle, &mutexWaitRanOut);
    // A wait that the user cut short is no failure to report; the handles go all the same.
    if (lock.Result() != 0 && !MutexWait::Interrupted())
        ConsoleWPrintf(u"Close device failed: %d", lock.Result());
    if (!isOpen) return 1;

    // Nothing useful can be done when freeing fails; the handles are gone either way.
    WinUsb_Free(winUsbHandle);
    winUsbHandle = nullptr;
    CloseHandle(deviceHandle);
    deviceHandle = nullptr;
    isOpen = 0;
    return 0;
}

// The caller's timeout is not used: the pipe's policy is the only limit. The byte count is
// not passed back; a short answer is success.
std::int32_t CHwAccessWinUsbDriver::Read(std::uint8_t* buffer, std::uint32_t length,
                                         std::uint32_t /*timeout*/) {
    const MutexWait lock(mutexHandle, &mutexWaitRanOut);
    if (MutexWait::Interrupted()) return 1;
    // The same words as Close's message, but with a line end.
    if (lock.Result() != 0) ConsoleWPrintf(u"Close device failed: %d\n", lock.Result());
    if (winUsbHandle == nullptr) return 1;

    ULONG transferred = 0;
    if (!WinUsb_ReadPipe(winUsbHandle, wire::device::BULK_IN_PIPE, buffer, length, &transferred,
                         nullptr))
        return LastErrorStatus();
    return 0;
}

std::int32_t CHwAccessWinUsbDriver::Write(const std::uint8_t* buffer, std::uint32_t length,
                                          std::uint32_t /*timeout*/) {
    const MutexWait lock(mutexHandle, &mutexWaitRanOut);
    if (MutexWait::Interrupted()) return 1;
    if (lock.Result() != 0) ConsoleWPrintf(u"Write device failed: %d", lock.Result());
    if (winUsbHandle == nullptr) return 1;

    ULONG transferred = 0;
    if (!WinUsb_WritePipe(winUsbHandle, wire::device::BULK_OUT_PIPE, buffer, length, &transferred,
                          nullptr))
        return LastErrorStatus();
    return 0;
}

// A chunked transfer stops once the user has asked the run to end (Ctrl-C and the like).
std::int32_t CHwAccessWinUsbDriver::PollCancel() {
    return platform::ConsoleControlSignal() != 0 ? 1 : 0;
}

}  // namespace TqUsb
