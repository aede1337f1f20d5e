#pragma once
// Rows that need a file system of their own under the run's folder run the tool in a user and
// mount namespace of its own (unshare -rm): no root needed, no mount left behind, and what the
// run sees is not what the rest of the machine sees.

#include <string>

namespace pxtest {

// Empty when a mount namespace with a tmpfs can be made here, else why not (asked once).
std::string WhyNoMountNamespace();

}  // namespace pxtest
