// Whether a directory holds the current directory: by whole path components, through links.
#include "archive/archive_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "tests/archive/archive_sandbox.h"

namespace {

using HoldsCurrentDirectoryTest = ArchiveSandbox;

TEST_F(HoldsCurrentDirectoryTest, MatchesWholeComponentsOnly) {
    MakeDirs(At("work/out/sub"));
    MakeDirs(At("work/out2/sub"));
    MakeDirs(At("work/out.d"));
    ASSERT_TRUE(QFile::link(At("work/out"), At("work/link-to-out")));

    struct Case {
        const char* target;   // "@" is the sandbox
        const char* current;  // made the current directory for the check
        bool holds;
    };
    const Case cases[] = {
        {"@/work/out", "@/work/out", true},
        {"@/work/out", "@/work/out/sub", true},
        {"@/work", "@/work/out2/sub", true},
        {"/", "@/work/out2", true},
        {"@\\work\\out", "@/work/out/sub", false},  // a backslash is part of the name
        {"@/work/link-to-out", "@/work/out/sub", true},
        {"@/work/out", "@/work/out2", false},
        {"@/work/out", "@/work/out2/sub", false},
        {"@/work/out/", "@/work/out2", false},
        {"@/work/out", "@/work/out.d", false},
        {"@/work/link-to-out", "@/work/out2", false},
        {"@/work/out/sub", "@/work/out", false},
        {"@/work/missing", "@/work/out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " with current " + c.current);
        ASSERT_TRUE(QDir::setCurrent(Expand(c.current)));
        EXPECT_EQ(HoldsCurrentDirectory(Expand(c.target)), c.holds);
    }
    ASSERT_TRUE(QDir::setCurrent(root));
}

}  // namespace
