#pragma once
// Tests of owners, modes, umask and other users must also run as a user whom the system checks:
// root passes every permission and owner check. When the tests run as root, the "ordinary
// user" is Debian's unprivileged user (65534), reached by a forked child or by setpriv; when
// they run as an ordinary user already, it is that user, in the test process itself.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace pxtest {

// The unprivileged user and group of Debian's base system.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// A group that no account of the base system has as its own ("staff"), for a group's folder.
constexpr gid_t SHARED_GROUP = 50;

// True when the tests may act as another user (they run as root).
bool IsRoot();

// Who AsOrdinaryUser runs as: NOBODY under root, else this process's user.
uid_t OrdinaryUid();
gid_t OrdinaryGid();

// Runs `body` as the ordinary user, with `groups` as its supplementary groups where the tests
// run as root, and returns what it returned ("" when all was well); a child that could not
// switch user, or did not end within 60 s, gives a text that says so.
std::string AsOrdinaryUser(const std::function<std::string()>& body,
                           const std::vector<gid_t>& groups = {});

// The words that run a program as the ordinary user, with `groups` as its supplementary groups:
// setpriv and its arguments under root, nothing otherwise. Empty with *error set when setpriv
// is missing.
std::vector<std::string> OrdinaryUserCommand(const std::vector<gid_t>& groups, std::string* error);

// Gives `path` to the ordinary user (a no-op when the tests run as that user).
bool GiveToOrdinaryUser(const std::string& path);

}  // namespace pxtest
