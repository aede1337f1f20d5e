#include "app/staging_folder.h"

#include <utility>

namespace {

const std::string NAME_PREFIX = ".px-k31a-read.";

// ASCII on Linux; the full path in UTF-8 on Windows.
QString PathOf(const platform::Folder& folder) { return QString::fromStdString(folder.Path()); }

// The folder at `name` in `parent` when it is a leftover of this user's runs: it goes.
bool RemoveLeftover(const platform::Folder& parent, const std::string& name, bool privateMode) {
    platform::Folder found = parent.OpenChild(name);
    return found.IsOpen() && found.IsOwnRunFolder(privateMode) &&
           parent.RemoveHeldChildTree(name, std::move(found)) == ERROR_SUCCESS;
}

}  // namespace

std::string StagingFolder::NameOf(int index) {
    const std::string user = platform::UserTag();
    return NAME_PREFIX + (user.empty() ? std::string() : user + ".") + std::to_string(index);
}

StagingFolder::~StagingFolder() { Remove(); }

DWORD StagingFolder::Create(const platform::Folder& parentFolder) {
    Remove();
    // A second pass only after leftovers went: when every name was taken on the first, and some
    // of them by this user's killed runs. Their mode is asked to be private, as no folder of this
    // run's tells yet whether the file system keeps modes.
    for (int pass = 0; pass < 2; ++pass) {
        for (int index = 0; index < NAME_COUNT; ++index) {
            const std::string candidate = NameOf(index);
            platform::Folder created = parentFolder.CreatePrivateChild(candidate);
            if (!created.IsOpen()) {
                const DWORD error = GetLastError();
                if (error != ERROR_ALREADY_EXISTS) return error;
                continue;
            }
            parent = &parentFolder;
            name = candidate;
            folder = std::move(created);
            // A folder that no path reaches (Linux without /proc) is of no use to 7-Zip or the
            // save.
            if (folder.PathStillLeadsHere()) return ERROR_SUCCESS;
            Remove();
            return ERROR_PATH_NOT_FOUND;
        }
        bool anyRemoved = false;
        for (int index = 0; index < NAME_COUNT; ++index)
            anyRemoved = RemoveLeftover(parentFolder, NameOf(index), true) || anyRemoved;
        if (!anyRemoved) break;
    }
    return ERROR_ALREADY_EXISTS;
}

QString StagingFolder::Path() const { return folder.IsOpen() ? PathOf(folder) : QString(); }

DWORD StagingFolder::Remove() {
    if (parent == nullptr || !folder.IsOpen()) return ERROR_SUCCESS;
    // Let go of either way: a folder that stays is reported once, by this result.
    return std::exchange(parent, nullptr)->RemoveHeldChildTree(name, std::move(folder));
}

void StagingFolder::RemoveLeftoversBesideIt(const platform::Folder& parentFolder) const {
    // Where this run's own folder has a private mode, so did every folder that a run made here.
    const bool privateMode = folder.IsPrivate();
    for (int index = 0; index < NAME_COUNT; ++index) {
        const std::string leftover = NameOf(index);
        if (leftover != name) RemoveLeftover(parentFolder, leftover, privateMode);
    }
}
