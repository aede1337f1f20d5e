#pragma once
// kernel32 stand-ins: handles, device and regular files, file mappings, the named mutex.
// On Windows: the SDK, with adapters for the tool's char16_t strings.

#ifdef _WIN32
#include "platform/sdk/kernel32.h"
#else

#include "platform/last_error.h"
#include "platform/windows_types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
// On a folder: the right to add a file to it.
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

BOOL CloseHandle(HANDLE handle);

// A device interface path ("\\?\usb#vid_...") opens the device through its USB host
// backend; other paths are not supported by the W variant.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// fileName is UTF-8, "/" the only separator. An opener that shares nothing, or that asks to
// write (GENERIC_WRITE or FILE_WRITE_DATA) and shares no writing, takes an exclusive lock;
// other openers a shared one. A conflicting opener, here or in another process, gets
// ERROR_SHARING_VIOLATION at once. Coarser than Windows: an exclusive holder keeps every other
// opener out, whatever it asks for. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS
// (OPEN_EXISTING; FILE_WRITE_DATA is then only noted for the lock). Unlike Windows, CREATE_ALWAYS
// does not follow a link at the last name: it fails with ERROR_CANT_RESOLVE_FILENAME.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Creates one folder, which only the calling user may enter, list or change; the security
// attributes are not looked at. Fails with ERROR_ALREADY_EXISTS when the name is taken (also
// by a link, which is never followed).
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     std::size_t numberOfBytesToMap);
// Unmaps without waiting for the written pages to reach the disk; they are written back
// later, as for any written file.
BOOL UnmapViewOfFile(const void* baseAddress);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE mutex);

#endif  // _WIN32
