#pragma once
// Fills the virtual device's memory from the files named on the command line.

#include <string>

#include "sim/memory_image.h"
#include "sim/sim_options.h"

namespace sim {

// False with a message in *error when a file cannot be read, a region file is larger than its
// region, or an image is not exactly 16 MiB. Reads nothing larger than it can use.
bool LoadMemory(const SimOptions& options, MemoryImage* memory, std::string* error);

}  // namespace sim
