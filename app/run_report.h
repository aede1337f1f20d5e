#pragma once
// The words of the run's own failure lines: one line per cause, each saying what the user can
// do about it.

#include <cstdint>
#include <string>

#include "memory/save_cause.h"

// The "Error: " line (with its line end) for a save of the device's archive that failed.
std::string SaveFailureLine(const TqUsb::SaveOutcome& outcome);

// The "Error: " line for a staging folder that could not be made, from the last error of the
// attempt: a folder that takes no new entries is named as such.
std::string StagingFailureLine(std::uint32_t lastError);

// A line for stderr that explains a failed open, or "" when there is nothing to add to
// "Error: Device not found.".
std::string OpenFailureHint(std::int32_t openStatus);
