#pragma once
// The errno -> Windows error table of the Linux body, defined beside the last error
// (last_error.cpp), which every part of the body sets.

#include "platform/last_error.h"

// 0 gives ERROR_SUCCESS, unknown values ERROR_GEN_FAILURE.
DWORD WinErrorFromErrno(int err);
