#pragma once
// SetupAPI on Windows: the SDK (setupapi.dll through libsetupapi.a).

#include "platform/windows/sdk.h"

#include <setupapi.h>
