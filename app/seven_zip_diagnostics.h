#pragma once
// --verbose for the 7-Zip steps: which program ran, how it ended, and its last lines.

#include "archive/seven_zip_child.h"

// Which programs were looked for, and which packages bring them: said on stderr when no 7-Zip
// was found, --verbose or not.
extern const char* const NO_SEVEN_ZIP;

// Tells the run on stderr when diagnostics are on; nothing otherwise.
void DiagnoseSevenZipRun(const SevenZipRun& run);
