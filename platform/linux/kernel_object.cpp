#include "platform/linux/kernel_object.h"

#include "platform/common/object_table.h"
#include "platform/kernel32.h"
#include "platform/last_error.h"
#include "platform/seams.h"

namespace platform {
namespace {

ObjectTable<KernelObject>& Handles() {
    // Never destroyed: handles that the program never closes (the tool's mutex) stay valid
    // until the process is gone, even while other static objects are destroyed.
    static auto* table = new ObjectTable<KernelObject>;
    return *table;
}

}  // namespace

HANDLE NewHandle(std::shared_ptr<KernelObject> object) {
    return Handles().Insert(std::move(object));
}

std::shared_ptr<KernelObject> ObjectFromHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) object = Handles().Find(handle);
    if (!object) SetInvalidHandleError();
    return object;
}

bool ForgetHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !Handles().Erase(handle)) {
        SetInvalidHandleError();
        return false;
    }
    return true;
}

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<platform::KernelObject> object = platform::ObjectFromHandle(handle);
    if (!object || !platform::ForgetHandle(handle)) return FALSE;
    // A call still running on the object keeps it alive; its destructor releases it then.
    DWORD released = object.use_count() > 1 ? ERROR_SUCCESS : object->Release();
    // The program's seam: a test may make a close that worked report a failure.
    if (released == ERROR_SUCCESS)
        released = platform::ReleaseOutcome(platform::ReleaseCall::CloseHandle);
    if (released == ERROR_SUCCESS) return TRUE;
    SetLastError(released);
    return FALSE;
}
