#pragma once
// The rule by which discovery tells a path of the supported device from any other.

#include <string>

namespace TqUsb {

// True when the second '#'-separated token of `path` equals `token`, ASCII case ignored
// (every other unit must match exactly). Runs of '#' count as one separator and leading or
// trailing ones make no empty token.
bool SecondTokenMatches(const std::u16string& path, const std::u16string& token);

}  // namespace TqUsb
