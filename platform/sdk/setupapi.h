#pragma once
// SetupAPI on Windows: the SDK (setupapi.dll through libsetupapi.a).

// sdk.h sets NOMINMAX and WIN32_LEAN_AND_MEAN before windows.h: it comes first.
// clang-format off
#include "platform/sdk/sdk.h"
#include <setupapi.h>
// clang-format on
