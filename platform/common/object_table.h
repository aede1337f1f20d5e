#pragma once
// Handles that the layer hands out as opaque pointers (HANDLE, HDEVINFO,
// WINUSB_INTERFACE_HANDLE) are looked up in a table, so a stale, doubled or foreign value is an
// ERROR_INVALID_HANDLE and never a use of freed memory.

#include <map>
#include <memory>
#include <mutex>

namespace platform {

template <typename T>
class ObjectTable {
  public:
    void* Insert(std::shared_ptr<T> object) {
        void* key = object.get();
        std::lock_guard<std::mutex> guard(lock);
        objects[key] = std::move(object);
        return key;
    }
    std::shared_ptr<T> Find(const void* key) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = objects.find(key);
        return it == objects.end() ? nullptr : it->second;
    }
    // The object is destroyed outside the table's lock: its destructor may take other locks.
    bool Erase(const void* key) {
        std::shared_ptr<T> doomed;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = objects.find(key);
            if (it == objects.end()) return false;
            doomed = std::move(it->second);
            objects.erase(it);
        }
        return true;
    }

  private:
    mutable std::mutex lock;
    std::map<const void*, std::shared_ptr<T>> objects;
};

}  // namespace platform
