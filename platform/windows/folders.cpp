// Folders on Windows: the SDK has no calls relative to a folder handle, so each folder keeps its
// full path and an open handle. Names below it are checked not to be reparse points (links and
// junctions) before they are used, and folders are opened with FILE_FLAG_OPEN_REPARSE_POINT, so
// no link is followed. The handles share deletion, or the run could not remove its own folder
// while it holds it. Ownership and privacy come from the folder's ACL, which a new folder
// inherits; a user who may change the shared folder's entries is trusted further than on Linux.

#include "platform/folders.h"

#include <utility>
#include <vector>

#include "platform/windows/sdk/sdk.h"
// After windows.h, which it needs.
#include <aclapi.h>

namespace platform {
namespace {

constexpr DWORD FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD NOT_FOLLOWED = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// How long a folder that another program still holds is tried again: 1 s at most.
constexpr int REMOVE_ATTEMPTS = 50;
constexpr DWORD REMOVE_RETRY_MS = 20;

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), units);
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), bytes,
                        nullptr, nullptr);
    return utf8;
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// The attributes of what stands at the path itself, not of what a link there leads to.
bool AttributesOf(const std::wstring& path, DWORD* attributes) {
    *attributes = GetFileAttributesW(path.c_str());
    return *attributes != INVALID_FILE_ATTRIBUTES;
}

bool IsPlainFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool IsPlainFile(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

Folder::Folder(std::wstring fullPath) : path(std::move(fullPath)) {
    HANDLE opened = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FOLDER_SHARE, nullptr,
                                OPEN_EXISTING, NOT_FOLLOWED, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (opened != INVALID_HANDLE_VALUE &&
        (!GetFileInformationByHandle(opened, &info) || !IsPlainFolder(info.dwFileAttributes))) {
        CloseHandle(opened);
        SetLastError(ERROR_ACCESS_DENIED);
        opened = INVALID_HANDLE_VALUE;
    }
    if (opened == INVALID_HANDLE_VALUE) {
        path.clear();
        return;
    }
    handle = opened;
}

Folder::~Folder() {
    if (handle != nullptr) CloseHandle(handle);
}

Folder::Folder(Folder&& other) noexcept
    : path(std::move(other.path)), handle(std::exchange(other.handle, nullptr)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (handle != nullptr) CloseHandle(handle);
        path = std::move(other.path);
        handle = std::exchange(other.handle, nullptr);
    }
    return *this;
}

Folder Folder::Current() {
    const DWORD units = GetCurrentDirectoryW(0, nullptr);
    if (units == 0) return Folder();
    std::wstring current(units, L'\0');
    const DWORD written = GetCurrentDirectoryW(units, current.data());
    if (written == 0 || written >= units) return Folder();
    current.resize(written);
    // A drive's root ends in a separator already.
    while (current.size() > 3 && (current.back() == L'\\' || current.back() == L'/'))
        current.pop_back();
    return Folder(std::move(current));
}

bool Folder::IsOpen() const { return handle != nullptr; }

std::string Folder::Path() const { return Utf8(path); }

bool Folder::PathStillLeadsHere() const {
    if (handle == nullptr) return false;
    HANDLE again = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FOLDER_SHARE, nullptr,
                               OPEN_EXISTING, NOT_FOLLOWED, nullptr);
    if (again == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION found{};
    const bool same =
        GetFileInformationByHandle(handle, &held) && GetFileInformationByHandle(again, &found) &&
        IsPlainFolder(found.dwFileAttributes) &&
        held.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
        held.nFileIndexHigh == found.nFileIndexHigh && held.nFileIndexLow == found.nFileIndexLow;
    CloseHandle(again);
    return same;
}

Folder Folder::OpenChild(const std::string& name) const {
    const std::wstring wide = Wide(name);
    DWORD attributes = 0;
    if (handle == nullptr || !IsPlainName(name) || wide.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Folder();
    }
    const std::wstring child = path + L"\\" + wide;
    if (!AttributesOf(child, &attributes)) return Folder();
    if (!IsPlainFolder(attributes)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return Folder();
    }
    return Folder(child);
}

Folder Folder::CreatePrivateChild(const std::string& name) const {
    const std::wstring wide = Wide(name);
    if (handle == nullptr || !IsPlainName(name) || wide.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Folder();
    }
    if (!CreateDirectoryW((path + L"\\" + wide).c_str(), nullptr)) return Folder();
    return OpenChild(name);
}

// The folder's owner is this process's user, and the mark is a plain file in it.
bool Folder::IsOwnPrivateFolder(const std::string& marker) const {
    DWORD attributes = 0;
    if (handle == nullptr || !IsPlainName(marker) ||
        !AttributesOf(path + L"\\" + Wide(marker), &attributes) || !IsPlainFile(attributes))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        if (size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size))
            ours = EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, owner) != 0;
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

bool Folder::CreateNewFile(const std::string& name) const {
    if (handle == nullptr || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    HANDLE created =
        CreateFileW((path + L"\\" + Wide(name)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (created == INVALID_HANDLE_VALUE) return false;
    CloseHandle(created);
    return true;
}

// The owner is not looked at: the folder's ACL decides who may remove what.
bool Folder::RemoveOwnFile(const std::string& name) const {
    if (handle == nullptr || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring named = path + L"\\" + Wide(name);
    DWORD attributes = 0;
    if (!AttributesOf(named, &attributes)) return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(ERROR_ACCESS_DENIED);
    return DeleteFileW(named.c_str()) != 0;
}

bool Folder::RemoveEmptyChild(const std::string& name, const Folder& child) const {
    if (handle == nullptr || child.handle == nullptr || !IsPlainName(name))
        return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring named = path + L"\\" + Wide(name);
    DWORD attributes = 0;
    if (child.path != named) return Fail(ERROR_ACCESS_DENIED);
    if (!AttributesOf(named, &attributes)) return false;
    if (!IsPlainFolder(attributes)) return Fail(ERROR_ACCESS_DENIED);
    // A program that worked in the folder (7-Zip does) holds it open, without sharing its
    // removal, until the program is gone, and under Wine that is a moment after its end was
    // reported. So the removal is tried again for a while, bounded, before the folder is left.
    for (int attempt = 1;; ++attempt) {
        if (RemoveDirectoryW(named.c_str()) != 0) return true;
        if (GetLastError() != ERROR_SHARING_VIOLATION || attempt == REMOVE_ATTEMPTS) return false;
        Sleep(REMOVE_RETRY_MS);
    }
}

bool Folder::MoveRegularFileTo(const std::string& name, const Folder& target,
                               const std::string& targetName) const {
    if (handle == nullptr || target.handle == nullptr || !IsPlainName(name) ||
        !IsPlainName(targetName))
        return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring from = path + L"\\" + Wide(name);
    DWORD attributes = 0;
    if (!AttributesOf(from, &attributes)) return false;
    if (!IsPlainFile(attributes)) return Fail(ERROR_ACCESS_DENIED);
    // No MOVEFILE_REPLACE_EXISTING: anything at the target name makes the move fail.
    return MoveFileExW(from.c_str(), (target.path + L"\\" + Wide(targetName)).c_str(), 0) != 0;
}

}  // namespace platform
