#pragma once
// Owners for kernel objects: a file or mapping handle and a mapped view.
// Each releases on every path; Close/Unmap release early and say whether the release worked,
// which for a written file is the last word on whether its bytes were handed to it.

#include <utility>

#include "platform/kernel32.h"

namespace platform {

class ScopedHandle {
  public:
    // Takes both null and INVALID_HANDLE_VALUE as "no handle": CreateFileMappingW fails with
    // the one, CreateFileA and CreateFileW with the other.
    explicit ScopedHandle(HANDLE owned) : handle(owned) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(ScopedHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            Close();
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    explicit operator bool() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle; }

    // True when there was nothing to close or the close succeeded.
    bool Close() {
        if (!*this) return true;
        return CloseHandle(std::exchange(handle, nullptr)) != 0;
    }

  private:
    HANDLE handle;
};

class ScopedView {
  public:
    explicit ScopedView(LPVOID mapped) : view(mapped) {}
    ~ScopedView() { Unmap(); }
    ScopedView(ScopedView&& other) noexcept : view(std::exchange(other.view, nullptr)) {}
    ScopedView& operator=(ScopedView&& other) noexcept {
        if (this != &other) {
            Unmap();
            view = std::exchange(other.view, nullptr);
        }
        return *this;
    }
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;

    explicit operator bool() const { return view != nullptr; }
    LPVOID get() const { return view; }

    // True when there was nothing to unmap or the written bytes were handed to the file.
    bool Unmap() {
        if (!view) return true;
        return UnmapViewOfFile(std::exchange(view, nullptr)) != 0;
    }

  private:
    LPVOID view;
};

}  // namespace platform
