#include "tests/support/mount_namespace.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <cstring>

#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"

namespace pxtest {
namespace {

bool WriteProcFile(const char* name, const std::string& text) {
    const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string WhyNoMountNamespace() {
    static const std::string WHY = [] {
        const int PROBE_TIMEOUT_MS = WithSlackMs(60000);
        TempDir probe;
        if (!probe.Made()) return "no temporary folder: " + probe.Error();
        QProcess unshare;
        unshare.setProcessChannelMode(QProcess::MergedChannels);
        unshare.start("unshare",
                      {"-rm", "/bin/sh", "-c", R"(mount -t tmpfs -o size=4k px-k31a-probe "$1")",
                       "sh", probe.QPath()});
        if (!unshare.waitForFinished(PROBE_TIMEOUT_MS)) return std::string("unshare did not run");
        if (unshare.exitStatus() == QProcess::NormalExit && unshare.exitCode() == 0)
            return std::string();
        return "unshare -rm with a tmpfs failed: " + unshare.readAll().trimmed().toStdString();
    }();
    return WHY;
}

std::string PinInOwnMountNamespace(const std::string& path) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const bool root = uid == 0;
    // Root needs no user namespace to own a mount namespace; anyone else maps only themselves,
    // so the files keep their owners as the child sees them.
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return Failed("unshare");
    if (!root) {
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map",
                           std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map",
                           std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return Failed("mapping the user into its namespace");
    }
    // Where / is shared, a mount would reach the machine's namespace too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making the mounts private");
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return Failed("binding " + path + " onto itself");
    if (!root) {
        // The namespace gave every capability over the user's own files: without dropping them,
        // the child would pass permission checks that its user does not.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capset, &header, none) != 0) return Failed("dropping the capabilities");
    }
    return std::string();
}

}  // namespace pxtest
