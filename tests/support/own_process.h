#pragma once
// What this process holds, as /proc/self shows it: for rows that a call leaves no descriptor
// or thread behind.

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <map>

namespace pxtest {

// The descriptors open in this process, with their close-on-exec flag.
inline std::map<int, bool> OpenDescriptors() {
    std::map<int, bool> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == dirfd(dir)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fds[fd] = (flags & FD_CLOEXEC) != 0;
    }
    closedir(dir);
    return fds;
}

// The threads of this process.
inline std::size_t ThreadCount() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

}  // namespace pxtest
