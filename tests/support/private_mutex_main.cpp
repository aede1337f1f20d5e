// The GoogleTest main of tests whose code takes the machine-wide mutex "K31A_Read_Write": this
// process, and every program it starts, keep their named mutexes in a fresh folder of their
// own. No other run of the tool or of the tests, and no mutex that one of them abandoned, can
// then reach what the tests compare, and nothing is left behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/linux/named_mutex.h"
#include "tests/support/test_seams.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    std::string folder = (error ? std::filesystem::path("/tmp") : base) / "px-mutexes-XXXXXX";
    // mkdtemp makes it 0700: a place only this user can create files in, as the tool's own is.
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("px tests: a private folder for named mutexes");
        return 1;
    }
    platform::SetMutexDirectoryForTesting(folder);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(folder, error);
    return result;
}
