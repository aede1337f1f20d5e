#pragma once
// SetupAPI on Windows: the SDK (setupapi.dll through libsetupapi.a).

#include "platform/windows/sdk/sdk.h"

#include <setupapi.h>
