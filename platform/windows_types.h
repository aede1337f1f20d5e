#pragma once
// The Windows scalar types and handles that the tool's code is written against.
// Wide text is UTF-16 (WCHAR is char16_t: wchar_t is 32-bit on Linux).
// On Windows these are the SDK's own.

#ifdef _WIN32
#include "platform/sdk/sdk.h"
#else

#include <cstdint>

// The SDK's own names, of the types and of their fields.
// NOLINTBEGIN(readability-identifier-naming)
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
using HRESULT = std::int32_t;
using ULONG_PTR = std::uintptr_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPCSTR = const char*;
using PVOID = void*;
using LPVOID = void*;
using HANDLE = void*;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
// NOLINTEND(readability-identifier-naming)

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// Not constexpr: a pointer made from an integer cannot be.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

#endif  // _WIN32
