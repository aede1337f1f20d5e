#pragma once
// The words of the run's own failure lines: one line per cause, each saying what the user can
// do about it.

#include <cstdint>
#include <string>

#include "memory/save_cause.h"

// The "Error: " line (with its line end) for a save of the device's archive that failed.
std::string SaveFailureLine(const TqUsb::SaveOutcome& outcome);

// A line for stderr that explains a failed open, or "" when there is nothing to add to
// "Error: Device not found.".
std::string OpenFailureHint(std::int32_t openStatus);
