#pragma once
// --verbose for the 7-Zip steps: which program ran, how it ended, and its last lines.

#include "archive/seven_zip_child.h"

// Tells the run on stderr when diagnostics are on; nothing otherwise.
void DiagnoseSevenZipRun(const SevenZipRun& run);
