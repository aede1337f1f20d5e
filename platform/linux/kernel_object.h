#pragma once
// What a HANDLE points to: one kernel object of the layer (an opened device, a file, a file
// mapping, a named mutex). A handle stays valid until CloseHandle; the object goes when its
// last user lets go, so a call still running on it (a mutex wait, a transfer) is never left
// with a dangling object when another thread closes the handle.

#include <memory>

#include "platform/windows_types.h"

namespace platform {

class KernelObject {
  public:
    KernelObject() = default;
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // Called by CloseHandle when its handle held the last reference: an object whose release
    // can fail (a file whose close reports a write-back error) releases here and returns a
    // Windows error code; the destructor then has nothing left to do.
    virtual DWORD Release() { return 0; }
};

// Registers the object and returns its handle (never null or INVALID_HANDLE_VALUE).
HANDLE NewHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle that has not been closed; null with ERROR_INVALID_HANDLE as last
// error for null, INVALID_HANDLE_VALUE, a closed or unknown handle, or one of another type.
std::shared_ptr<KernelObject> ObjectFromHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> ObjectFromHandleAs(HANDLE handle);

// Unregisters the handle; false with ERROR_INVALID_HANDLE when it is not a live handle.
bool ForgetHandle(HANDLE handle);

void SetInvalidHandleError();

template <typename T>
std::shared_ptr<T> ObjectFromHandleAs(HANDLE handle) {
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(ObjectFromHandle(handle));
    if (!typed) SetInvalidHandleError();
    return typed;
}

}  // namespace platform
