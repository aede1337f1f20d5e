// The GoogleTest main of tests whose code takes the machine-wide mutex "K31A_Read_Write": this
// process, and every program it starts, keep their named mutexes in a fresh folder of their
// own. No other run of the tool or of the tests, and no mutex that one of them abandoned, can
// then reach what the tests compare, and nothing is left behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <cstdio>

#include "platform/linux/named_mutex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_seams.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Only its owner may enter it: a place where no other user can create files, as the tool's
    // own is.
    const pxtest::TempDir folder(QDir::tempPath() + "/px-mutexes-XXXXXX");
    if (!folder.Made()) {
        std::fprintf(stderr, "px tests: a private folder for named mutexes: %s\n",
                     folder.Error().c_str());
        return 1;
    }
    platform::SetMutexDirectoryForTesting(folder.Path().string());
    ::setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
    return RUN_ALL_TESTS();
}
