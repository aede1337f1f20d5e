#pragma once
// A fresh folder per test, removed with everything in it afterwards.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace pxtest {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "px-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path; }

    // Every entry below the folder, relative to it, in a stable order.
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            entries.push_back(std::filesystem::relative(entry.path(), path).string());
        std::sort(entries.begin(), entries.end());
        return entries;
    }

  private:
    std::filesystem::path path;
};

}  // namespace pxtest
