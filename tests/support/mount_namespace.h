#pragma once
// Rows that need a file system of their own under the run's folder run the tool in a user and
// mount namespace of its own (unshare -rm): no root needed, no mount left behind, and what the
// run sees is not what the rest of the machine sees.

#include <string>

namespace pxtest {

// Empty when a mount namespace with a tmpfs can be made here, else why not (asked once).
std::string WhyNoMountNamespace();

// For a forked child of a test (it must have one thread): enters a mount namespace of its own
// (with a user namespace of its own where it is not root), in which `path` is made a mount point
// of itself, so that nobody can remove or rename it there, its owner included; then gives up
// the rights that the namespace lent, so the child keeps exactly those of its user. Nothing of
// it outlives the child. Empty on success, else why not.
std::string PinInOwnMountNamespace(const std::string& path);

}  // namespace pxtest
