/*
 * Runs test code or commands as a user whom permission checks apply to. Under root, AsOrdinaryUser
 * forks a child that drops to NOBODY and NOGROUP, runs the body, and sends its text back through a
 * pipe. OrdinaryUserCommand builds setpriv arguments that do the same for a separate program. When
 * the tests already run unprivileged, the body runs in this process and no command prefix is
 * needed.
 */
#include "tests/support/ordinary_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/child_process.h"

namespace pxtest {
namespace {

constexpr auto CHILD_BOUND = std::chrono::seconds(60);

// The groups and gid are set before the uid: once setresuid gives up root, the process may no
// longer change its groups. An empty vector clears every supplementary group.
bool DropTo(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// All of `text` into `fd`, however many writes it takes.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        // On an error or a closed reader the rest of the text is dropped without a report.
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read of 0 comes only when every write end is closed, that is when the child has closed
        // its end or exited; a read error returns what arrived so far.
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

uid_t OrdinaryUid() { return IsRoot() ? NOBODY : ::geteuid(); }

gid_t OrdinaryGid() { return IsRoot() ? NOGROUP : ::getegid(); }

std::string AsOrdinaryUser(const std::function<std::string()>& body,
                           const std::vector<gid_t>& groups) {
    // Without root, the body runs here as the current user and `groups` is ignored.
    if (!IsRoot()) return body();
    int pipeFds[2];
    // Close-on-exec keeps the pipe out of any program the body starts, so that program cannot hold
    // the write end open after the child ends.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "no pipe for the ordinary user's child";
    Child child([&] {
        ::close(pipeFds[0]);
        if (!DropTo(NOBODY, NOGROUP, groups)) {
            WriteAll(pipeFds[1], "the child could not become the ordinary user");
            return 1;
        }
        WriteAll(pipeFds[1], body());
        return 0;
    });
    ::close(pipeFds[1]);
    // Read before waiting: a long text would fill the pipe and hold the child.
    struct pollfd ready {
        pipeFds[0], POLLIN, 0
    };
    std::string text;
    // The poll is bounded by the same 60 s as the wait. If it times out or fails, the text stays
    // empty and only the wait's outcome is reported.
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(CHILD_BOUND).count())) > 0)
        text = ReadAll(pipeFds[0]);
    ::close(pipeFds[0]);
    const ChildResult result = child.Wait(CHILD_BOUND);
    // When Child reports that the child did not exit, whatever text did arrive is appended after
    // its description.
    if (!result.exited) return "the ordinary user's child: " + result.Describe() + " " + text;
    return text;
}

std::vector<std::string> OrdinaryUserCommand(const std::vector<gid_t>& groups, std::string* error) {
    if (!IsRoot()) return {};
    for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
        if (::access(setpriv, X_OK) != 0) continue;
        std::string groupList;
        for (const gid_t group : groups)
            groupList += (groupList.empty() ? "" : ",") + std::to_string(group);
        std::vector<std::string> command = {setpriv, "--reuid", std::to_string(NOBODY), "--regid",
                                            std::to_string(NOGROUP)};
        if (groupList.empty()) {
            // Without --clear-groups, the program would keep root's supplementary groups.
            command.push_back("--clear-groups");
        } else {
            command.push_back("--groups");
            command.push_back(groupList);
        }
        return command;
    }
    *error = "setpriv is not installed";
    return {};
}

bool GiveToOrdinaryUser(const std::string& path) {
    // lchown changes a symbolic link itself, not what it points to.
    return !IsRoot() || ::lchown(path.c_str(), NOBODY, NOGROUP) == 0;
}

}  // namespace pxtest
