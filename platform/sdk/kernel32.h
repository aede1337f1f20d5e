#pragma once
// kernel32 on Windows: the SDK, plus the tool's char16_t strings at the wide calls.

#include "platform/sdk/sdk.h"

inline HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
    return ::CreateFileW(platform::SdkWide(fileName), desiredAccess, shareMode, securityAttributes,
                         creationDisposition, flagsAndAttributes, templateFile);
}

inline HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                           const char16_t* name) {
    return ::CreateMutexW(attributes, initialOwner, platform::SdkWide(name));
}
