// Folders on Windows: the SDK has no calls relative to a folder handle, so each folder keeps its
// full path and an open handle. Names below it are checked not to be reparse points (links and
// junctions) before they are used, and folders are opened with FILE_FLAG_OPEN_REPARSE_POINT, so
// no link is followed. The handles share deletion, or the run could not remove its own folder
// while it holds it. Ownership and privacy come from the folder's ACL, which a new folder
// inherits; a user who may change the shared folder's entries is trusted further than on Linux.

#include "platform/services/folders.h"

#include <utility>
#include <vector>

#include "platform/sdk/sdk.h"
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

// Removes a folder that a program which worked in it (7-Zip does) may still hold for a moment:
// under Wine that is a moment after its end was reported. Tried again for a while, bounded.
bool RemoveFolderHeldForAMoment(const std::wstring& folder) {
    for (int attempt = 1;; ++attempt) {
        if (RemoveDirectoryW(folder.c_str()) != 0) return true;
        if (GetLastError() != ERROR_SHARING_VIOLATION || attempt == REMOVE_ATTEMPTS) return false;
        Sleep(REMOVE_RETRY_MS);
    }
}

// Every entry of the folder, taken once before anything is removed, in the file system's order.
std::vector<WIN32_FIND_DATAW> ListOnce(const std::wstring& folder) {
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") entries.push_back(found);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

// The path that the system gives for what `handle` holds ("\\?\C:\..."); empty when it gives none.
std::wstring FinalPathOf(HANDLE handle) {
    DWORD units = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    // Once more if the name grew between the two calls.
    for (int attempt = 0; attempt < 2 && units > 0; ++attempt) {
        std::wstring path(units, L'\0');
        const DWORD written =
            GetFinalPathNameByHandleW(handle, path.data(), units, FILE_NAME_NORMALIZED);
        if (written == 0) return {};
        if (written < units) {
            path.resize(written);
            return path;
        }
        units = written;
    }
    return {};
}

// The final path of the folder that `handle` holds, ending in a separator; empty when the system
// gives none.
std::wstring FinalFolderPathOf(HANDLE handle) {
    std::wstring final = FinalPathOf(handle);
    if (!final.empty() && final.back() != L'\\') final += L'\\';
    return final;
}

// The same for the folder at `folder`; empty (the last error says why) when it cannot be opened.
std::wstring FinalFolderPath(const std::wstring& folder) {
    HANDLE opened = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FOLDER_SHARE, nullptr,
                                OPEN_EXISTING, NOT_FOLLOWED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return {};
    const std::wstring final = FinalFolderPathOf(opened);
    CloseHandle(opened);
    return final;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// What WorkOnEntryItself does to the entry.
enum class EntryWork { ClearReadOnly, ClearReadOnlyAndDelete, Delete };

// Works on the file or link `name` of the folder at `folder` (whose final path, ending in a
// separator, is `folderFinal`) through a handle on the entry itself. Windows opens a link itself
// when asked to; Wine opens what a Unix link leads to whatever it is asked, and shows a link to a
// file as a plain file, so that deleting (or changing) by the link's name deletes (or changes)
// the file it leads to. So the handle must hold the entry at this very name; a handle on anything
// else is let go, and nothing is changed.
DWORD WorkOnEntryItself(const std::wstring& folder, const std::wstring& folderFinal,
                        const std::wstring& name, EntryWork work) {
    const std::wstring entryPath = folder + L"\\" + name;
    HANDLE entry =
        CreateFileW(entryPath.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FOLDER_SHARE, nullptr, OPEN_EXISTING, NOT_FOLLOWED, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = ERROR_SUCCESS;
    FILE_BASIC_INFO basic{};
    if (folderFinal.empty() || !SameName(FinalPathOf(entry), folderFinal + name)) {
        error = ERROR_CANT_ACCESS_FILE;
    } else if (work != EntryWork::Delete) {
        if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic)) {
            error = GetLastError();
        } else if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            if (!SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic))
                error = GetLastError();
        }
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (error == ERROR_SUCCESS && work != EntryWork::ClearReadOnly &&
        !SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition))
        error = GetLastError();
    CloseHandle(entry);
    return error;
}

// Depth first; links and junctions are removed as links and never walked through. After the
// first failure only read-only attributes are cleared. ERROR_SUCCESS when `folder` is gone.
DWORD RemoveTreeAt(const std::wstring& folder) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring folderFinal = FinalFolderPath(folder);
    if (folderFinal.empty()) return GetLastError();
    for (const WIN32_FIND_DATAW& entry : ListOnce(folder)) {
        const std::wstring entryPath = folder + L"\\" + entry.cFileName;
        DWORD attributes = 0;
        // Looked at again: an entry swapped for a link after the listing is not walked through.
        if (!AttributesOf(entryPath, &attributes)) {
            if (error == ERROR_SUCCESS) error = GetLastError();
            continue;
        }
        if (IsPlainFolder(attributes)) {
            if (error == ERROR_SUCCESS) error = RemoveTreeAt(entryPath);
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            const DWORD deleted =
                WorkOnEntryItself(folder, folderFinal, entry.cFileName,
                                  error == ERROR_SUCCESS ? EntryWork::ClearReadOnlyAndDelete
                                                         : EntryWork::ClearReadOnly);
            if (error == ERROR_SUCCESS) error = deleted;
            continue;
        }
        // A link to a folder, or a junction: removed as a link.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            SetFileAttributesW(entryPath.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (error == ERROR_SUCCESS && !RemoveDirectoryW(entryPath.c_str())) error = GetLastError();
    }
    if (error != ERROR_SUCCESS) return error;
    return RemoveFolderHeldForAMoment(folder) ? ERROR_SUCCESS : GetLastError();
}

// True when the token's user (TokenUser) or default owner (TokenOwner) is `sid`.
bool TokenNames(HANDLE token, TOKEN_INFORMATION_CLASS kind, PSID sid) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> information(size);
    if (size == 0 || !GetTokenInformation(token, kind, information.data(), size, &size))
        return false;
    const PSID named = kind == TokenUser
                           ? reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid
                           : reinterpret_cast<TOKEN_OWNER*>(information.data())->Owner;
    return EqualSid(named, sid) != 0;
}

}  // namespace

Folder::Folder(std::wstring fullPath) : path(std::move(fullPath)) {
    // READ_CONTROL: the owner check of a leftover reads the security descriptor.
    HANDLE opened = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FOLDER_SHARE,
                                nullptr, OPEN_EXISTING, NOT_FOLLOWED, nullptr);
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

Folder Folder::Open(const std::string& path) {
    std::wstring wide = Wide(path);
    if (wide.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return Folder();
    }
    const DWORD units = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (units == 0) return Folder();
    std::wstring full(units, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), units, full.data(), nullptr);
    if (written == 0 || written >= units) return Folder();
    full.resize(written);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return Folder(std::move(full));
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

// A folder whose removal is pending (asked for while handles hold it, the held one among them)
// is gone once they let go; its name is not to be used any more. Wine never says so, and counts
// one name for every folder.
bool Folder::StillHasName() const {
    FILE_STANDARD_INFO info{};
    if (handle == nullptr ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info))
        return false;
    return !info.DeletePending;
}

std::u16string Folder::ChildPath(const std::u16string& name) const {
    if (handle == nullptr || name.empty() || name == u"." || name == u".." ||
        name.find_first_of(u"/\\:") != std::u16string::npos ||
        name.find(u'\0') != std::u16string::npos)
        return {};
    const std::wstring child = path + L"\\" + std::wstring(name.begin(), name.end());
    return std::u16string(child.begin(), child.end());
}

Folder::EntryKind Folder::KindOf(const std::string& name) const {
    const std::wstring wide = Wide(name);
    DWORD attributes = 0;
    if (handle == nullptr || !IsPlainName(name) || wide.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return EntryKind::None;
    }
    if (!AttributesOf(path + L"\\" + wide, &attributes)) return EntryKind::None;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::SubFolder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
    return EntryKind::RegularFile;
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
    const std::wstring child = path + L"\\" + wide;
    if (!CreateDirectoryW(child.c_str(), nullptr)) return Folder();
    Folder created = OpenChild(name);
    if (!created.IsOpen()) {
        // A failed creation leaves nothing behind; the cause stays.
        const DWORD error = GetLastError();
        RemoveDirectoryW(child.c_str());
        SetLastError(error);
    }
    return created;
}

// Privacy comes from the ACL that the folder inherits, not from a mode.
bool Folder::IsPrivate() const { return handle != nullptr; }

// The folder's owner is this process's user; there is no mode to look at.
bool Folder::IsOwnRunFolder(bool /*privateMode*/) const {
    if (handle == nullptr) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // The user, or the owner that the user's new objects get: an elevated administrator's
        // folders belong to the Administrators group.
        ours = TokenNames(token, TokenUser, owner) || TokenNames(token, TokenOwner, owner);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

// The owner is not looked at: the folder's ACL decides who may remove what.
bool Folder::RemoveOwnFile(const std::string& name) const {
    if (handle == nullptr || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring wide = Wide(name);
    DWORD attributes = 0;
    if (!AttributesOf(path + L"\\" + wide, &attributes)) return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(ERROR_ACCESS_DENIED);
    const DWORD error = WorkOnEntryItself(path, FinalFolderPathOf(handle), wide, EntryWork::Delete);
    return error == ERROR_SUCCESS || Fail(error);
}

DWORD Folder::RemoveChildTree(const std::string& name) const {
    if (handle == nullptr || !IsPlainName(name)) return ERROR_INVALID_PARAMETER;
    const std::wstring named = path + L"\\" + Wide(name);
    DWORD attributes = 0;
    if (!AttributesOf(named, &attributes)) return GetLastError();
    if (!IsPlainFolder(attributes)) return ERROR_DIRECTORY;
    return RemoveTreeAt(named);
}

// The held handle goes first: it shares deletion, but a folder that a handle still holds is
// only marked for deletion until the handle is closed.
DWORD Folder::RemoveHeldChildTree(const std::string& name, Folder child) const {
    if (handle == nullptr || !child.IsOpen() || !IsPlainName(name)) return ERROR_INVALID_PARAMETER;
    if (child.path != path + L"\\" + Wide(name) || !child.PathStillLeadsHere())
        return ERROR_ACCESS_DENIED;
    child = Folder();
    return RemoveChildTree(name);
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

std::string UserTag() { return {}; }

}  // namespace platform
