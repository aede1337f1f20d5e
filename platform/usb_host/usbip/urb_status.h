#pragma once
// The USB/IP URB status (a Linux errno number, 0 or negative, as RET_SUBMIT carries it) ->
// Windows error table of the USB/IP backend; unknown values give ERROR_GEN_FAILURE.

#include <cstdint>

#include "platform/last_error.h"

DWORD WinErrorFromUrbStatus(std::int32_t urbStatus);
