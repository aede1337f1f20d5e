#pragma once
// The kernel objects behind the handles of CreateFileA and CreateFileMappingW. Internal to
// the platform layer.

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/unique_fd.h"
#include "platform/last_error.h"
#include "platform/linux/kernel_object.h"

namespace platform {

// A descriptor whose close result matters: it is the last report of a failed write-back.
class CheckedFdObject : public KernelObject {
  public:
    explicit CheckedFdObject(UniqueFd owned) : fd(std::move(owned)) {}
    DWORD Release() override { return fd.Reset() == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno); }
    int Fd() const { return fd.Get(); }

  private:
    UniqueFd fd;
};

class FileObject : public CheckedFdObject {
  public:
    FileObject(UniqueFd owned, bool canRead, bool canWrite)
        : CheckedFdObject(std::move(owned)), readable(canRead), writable(canWrite) {}
    const bool readable;
    const bool writable;
};

// Holds a descriptor of its own, so the mapping outlives a close of the file handle, as on
// Windows.
class MappingObject : public CheckedFdObject {
  public:
    MappingObject(UniqueFd owned, std::uint64_t bytes)
        : CheckedFdObject(std::move(owned)), size(bytes) {}
    const std::uint64_t size;
};

}  // namespace platform
