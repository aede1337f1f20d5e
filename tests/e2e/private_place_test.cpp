// Where a run keeps its locks when the user has no runtime folder (su, cron, a service account):
// run as an ordinary user, without XDG_RUNTIME_DIR and with an empty /run/user, in a mount
// namespace whose /dev/shm is a small tmpfs of its own. Another user's file, link, FIFO or folder
// at the name of the last resort in /dev/shm, and /dev/shm without a free inode, stop no run that
// has a home of its own (the cache folder); without one, each gives one clear line that says what
// to set. Where /dev/shm and the cache folder are both full, one line says so, and neither keeps
// anything of the run's. Every row checks stdout byte for byte, the exit code, the run's folder,
// and what /dev/shm holds afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <string>
#include <vector>

#include "tests/support/mount_namespace.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_launcher.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;

constexpr int RUN_TIMEOUT_MS = 60000;
// Another user of the machine, as far as the run is concerned: no account needs to exist.
constexpr int SQUATTER = 4242;

const std::string NO_PRIVATE_PLACE =
    "Error: No private folder for px-k31a-read's lock files; set XDG_CACHE_HOME to a folder of "
    "your own.\n";
const std::string NO_ROOM =
    "Error: No room for px-k31a-read's lock files (--verbose says where they are).\n";

// $1: the run's folder, $2: where to report, $3: the home (empty: none), $4: what to plant (shell
// words, run with the place's name in $name), $5: the cache is to be full; the words after them
// start the run. The home's own cache folder is a tmpfs too where it is to be full.
const char MOUNT_AND_RUN[] = R"(
folder=$1 report=$2 home=$3 plant=$4 fullcache=$5
shift 5
mount -t tmpfs -o size=64k,nr_inodes=64 px-shm /dev/shm || exit 90
mount -t tmpfs -o size=64k px-run /run/user || exit 91
name=/dev/shm/px-k31a-read.$PX_USER_ID
fill() { i=0; while touch "$1/filler$i" 2>/dev/null; do i=$((i+1)); done; head -c 65536 /dev/zero > "$1/big" 2>/dev/null; true; }
if [ -n "$fullcache" ]; then
    mount -t tmpfs -o size=4k,nr_inodes=4,mode=0700,uid=$PX_USER_ID px-cache "$home/.cache" || exit 92
    fill "$home/.cache"
fi
eval "$plant" || exit 93
if [ -n "$home" ]; then export HOME="$home"; else unset HOME; fi
unset XDG_RUNTIME_DIR XDG_CACHE_HOME
cd "$folder" || exit 94
"$@" > "$report.out"
status=$?
ls -A /dev/shm > "$report.shm"
[ -n "$fullcache" ] && ls -A "$home/.cache" > "$report.cache"
exit $status
)";

struct PlaceCase {
    const char* name;
    const char* plant;  // shell words, with $name the last resort's name and $SQUATTER's uid
    bool home;          // a home folder of the user's own, with no .cache in it yet
    bool fullCache;
    bool squatter;  // the row needs another user (root)
    std::string expected;
};

const PlaceCase CASES[] = {
    {"FileAtTheName", "echo theirs > $name && chown $SQUATTER $name", true, false, true,
     SUCCESS_LINE},
    {"FileAtTheNameWithoutAHome", "echo theirs > $name && chown $SQUATTER $name", false, false,
     true, NO_PRIVATE_PLACE},
    {"LinkAtTheName", "ln -s /tmp $name && chown -h $SQUATTER $name", true, false, true,
     SUCCESS_LINE},
    {"LinkAtTheNameWithoutAHome", "ln -s /tmp $name && chown -h $SQUATTER $name", false, false,
     true, NO_PRIVATE_PLACE},
    {"FifoAtTheName", "mkfifo $name && chown $SQUATTER $name", true, false, true, SUCCESS_LINE},
    {"FifoAtTheNameWithoutAHome", "mkfifo $name && chown $SQUATTER $name", false, false, true,
     NO_PRIVATE_PLACE},
    {"FolderAtTheName", "mkdir -m 1777 $name && chown $SQUATTER $name", true, false, true,
     SUCCESS_LINE},
    {"FolderAtTheNameWithoutAHome", "mkdir -m 1777 $name && chown $SQUATTER $name", false, false,
     true, NO_PRIVATE_PLACE},
    {"NoInodeLeft", "fill /dev/shm", true, false, false, SUCCESS_LINE},
    {"NoInodeLeftWithoutAHome", "fill /dev/shm", false, false, false, NO_ROOM},
    {"NoPageLeftWithoutAHome", "head -c 65536 /dev/zero > /dev/shm/big; true", false, false, false,
     NO_ROOM},
    {"BothFull", "fill /dev/shm", true, true, false, NO_ROOM},
    {"NothingSquatted", "true", false, false, false, SUCCESS_LINE},
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PrivatePlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PrivatePlace, SucceedsOrSaysWhatToSet) {
    const PlaceCase& c = GetParam();
    if (!pxtest::WhyNoMountNamespace().empty()) GTEST_SKIP() << pxtest::WhyNoMountNamespace();
    if (c.squatter && !pxtest::IsRoot()) GTEST_SKIP() << "needs root to be another user";
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    ASSERT_TRUE(QFile::setPermissions(around.QPath(), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ExeOwner | QFile::ExeOther |
                                                          QFile::ExeGroup));
    const QString folder = around.QChild("measurement");
    const QString home = around.QChild("home");
    const QString report = around.QChild("report");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(c.fullCache ? home + "/.cache" : home));
    for (const QString& path : {folder, home})
        ASSERT_TRUE(pxtest::GiveToOrdinaryUser(path.toStdString()));
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_TRUE(sim.OpenToAllUsers());

    std::string why;
    const std::vector<std::string> asUser = pxtest::OrdinaryUserCommand({}, &why);
    ASSERT_TRUE(why.empty()) << why;
    pxtest::ToolOptions options;
    options.usbipServers = sim.UsbipServers();
    // Real root keeps its power over other users' files in a mount namespace of its own; an
    // ordinary developer's namespace maps only the developer, as root.
    options.through = {"unshare",
                       pxtest::IsRoot() ? "-m" : "-rm",
                       "/bin/sh",
                       "-c",
                       MOUNT_AND_RUN,
                       "sh",
                       folder.toStdString(),
                       report.toStdString(),
                       c.home || c.fullCache ? home.toStdString() : std::string(),
                       c.plant,
                       c.fullCache ? "yes" : ""};
    options.through.insert(options.through.end(), asUser.begin(), asUser.end());
    const std::string uid = pxtest::IsRoot() ? std::to_string(pxtest::OrdinaryUid()) : "0";
    options.environment = {{"PX_USER_ID", QString::fromStdString(uid)},
                           {"SQUATTER", QString::number(SQUATTER)}};
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
    ASSERT_TRUE(run.ended) << run.err;
    ASSERT_LT(run.exitCode, 90) << "the row could not be set up: " << run.exitCode << run.err;

    const bool succeeded = c.expected == SUCCESS_LINE;
    EXPECT_EQ(ReadFile(report + ".out"), c.expected) << "stderr: " << run.err;
    EXPECT_EQ(run.exitCode, succeeded ? 0 : 1);
    const QStringList inFolder = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
    EXPECT_EQ(inFolder, succeeded ? QStringList{"PX-K31A.s2p"} : QStringList{});
    // What another user put in /dev/shm stays theirs and as it was; a run that failed added
    // nothing there, nor to a full cache folder.
    const QStringList shm =
        QString::fromStdString(ReadFile(report + ".shm")).split('\n', Qt::SkipEmptyParts);
    const QString lastResort = "px-k31a-read." + QString::fromStdString(uid);
    if (!succeeded || c.home) {
        for (const QString& entry : shm)
            EXPECT_TRUE(entry != lastResort || c.squatter) << entry.toStdString();
    }
    if (c.fullCache) {
        for (const QString& entry :
             QString::fromStdString(ReadFile(report + ".cache")).split('\n', Qt::SkipEmptyParts))
            EXPECT_TRUE(entry.startsWith("filler") || entry == "big") << entry.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivatePlace, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<PlaceCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
