// Why a save failed: the table from what the layers report to a cause, and the evidence that
// SaveAndExplain gathers around a real save into a fresh folder.

#include "memory/save_cause.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_format.h"
#include "platform/kernel32.h"
#include "tests/support/device_image.h"
#include "tests/support/memory_device.h"
#include "tests/support/temp_dir.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

using TqUsb::SaveCause;
using TqUsb::SaveEvidence;
using TqUsb::SaveOutcome;

constexpr std::int32_t NOTHING_COPIED = TqUsb::CMemoryFormat::STATUS_NOTHING_COPIED;
constexpr std::int32_t TOO_OLD = TqUsb::CUsbDevice::STATUS_VERSION_TOO_OLD;
constexpr std::int32_t BAD_ANSWER = TqUsb::CUsbDevice::STATUS_BAD_ANSWER;
constexpr std::int32_t CANCELLED = TqUsb::CUsbDevice::STATUS_CANCELLED;
constexpr auto TIMEOUT = static_cast<std::int32_t>(ERROR_SEM_TIMEOUT);
constexpr auto GONE = static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED);
constexpr auto NODE_GONE = static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND);
constexpr auto STALL = static_cast<std::int32_t>(ERROR_GEN_FAILURE);

struct ExplainCase {
    const char* name;
    // save status, version, version command's status, status command's status, read status,
    // file error
    SaveEvidence evidence;
    SaveOutcome expected;  // cause, status, version
};

TEST(ExplainSave, NamesTheCauseFromWhatTheLayersReported) {
    const ExplainCase cases[] = {
        {"saved", {0, 4, 0, 0, 0, 0}, {SaveCause::Saved, 0, 0}},
        {"saved, with an old error left", {0, 4, 0, 0, 0, ERROR_ACCESS_DENIED}, {SaveCause::Saved}},
        // Nothing copied, header read fine: the file calls' code decides.
        {"empty region", {NOTHING_COPIED, 4, 0, 0, 0, 0}, {SaveCause::NoArchive}},
        {"read-only folder",
         {NOTHING_COPIED, 4, 0, 0, 0, ERROR_ACCESS_DENIED},
         {SaveCause::NoWritePermission}},
        {"disk full", {NOTHING_COPIED, 4, 0, 0, 0, ERROR_DISK_FULL}, {SaveCause::DiskFull}},
        {"folder missing",
         {NOTHING_COPIED, 4, 0, 0, 0, ERROR_PATH_NOT_FOUND},
         {SaveCause::Unnamed, NOTHING_COPIED}},
        // The header read failed: the device is the cause, whatever the file calls' code.
        {"header read timed out",
         {NOTHING_COPIED, 4, 0, 0, TIMEOUT, ERROR_SEM_TIMEOUT},
         {SaveCause::StoppedAnswering, TIMEOUT}},
        {"unplugged in the header",
         {NOTHING_COPIED, 4, 0, 0, GONE, ERROR_DEVICE_NOT_CONNECTED},
         {SaveCause::Unplugged, GONE}},
        {"node gone in the header",
         {NOTHING_COPIED, 4, 0, 0, NODE_GONE, ERROR_FILE_NOT_FOUND},
         {SaveCause::Unplugged, NODE_GONE}},
        {"header read stalled",
         {NOTHING_COPIED, 4, 0, 0, STALL, ERROR_GEN_FAILURE},
         {SaveCause::Unnamed, NOTHING_COPIED}},
        {"cancelled in the header",
         {NOTHING_COPIED, 4, 0, 0, CANCELLED, 0},
         {SaveCause::Cancelled, CANCELLED}},
        // A host that gave the device up after the status command's time limit reports the
        // header read as "not connected".
        {"status command timed out",
         {NOTHING_COPIED, 4, 0, TIMEOUT, GONE, 0},
         {SaveCause::StoppedAnswering, TIMEOUT}},
        {"status command stalled, then unplugged",
         {NOTHING_COPIED, 4, 0, STALL, GONE, 0},
         {SaveCause::Unplugged, GONE}},
        {"status command timed out, then a stall",
         {NOTHING_COPIED, 4, 0, TIMEOUT, STALL, 0},
         {SaveCause::Unnamed, NOTHING_COPIED}},
        {"status command failed its check",
         {NOTHING_COPIED, 4, 0, BAD_ANSWER, 0, 0},
         {SaveCause::NoArchive}},
        // Memory reads refused: the version command says why the version is low.
        {"version 3", {NOTHING_COPIED, 3, 0, 0, TOO_OLD, 0}, {SaveCause::ProtocolTooOld, 0, 3}},
        {"version 3, status failed its check",
         {NOTHING_COPIED, 3, 0, BAD_ANSWER, TOO_OLD, 0},
         {SaveCause::ProtocolTooOld, 0, 3}},
        {"version 0 reported",
         {NOTHING_COPIED, 0, 0, 0, TOO_OLD, 0},
         {SaveCause::ProtocolTooOld, 0, 0}},
        {"wrong version echo",
         {NOTHING_COPIED, 0, BAD_ANSWER, 0, TOO_OLD, 0},
         {SaveCause::VersionNotReported, BAD_ANSWER}},
        {"version command stalled",
         {NOTHING_COPIED, 0, STALL, 0, TOO_OLD, 0},
         {SaveCause::VersionNotReported, STALL}},
        {"version command timed out",
         {NOTHING_COPIED, 0, TIMEOUT, GONE, TOO_OLD, ERROR_SEM_TIMEOUT},
         {SaveCause::StoppedAnswering, TIMEOUT}},
        {"unplugged in the handshake",
         {NOTHING_COPIED, 0, GONE, GONE, TOO_OLD, 0},
         {SaveCause::Unplugged, GONE}},
        // The data read's own status.
        {"data read timed out",
         {TIMEOUT, 4, 0, 0, TIMEOUT, 0},
         {SaveCause::StoppedAnswering, TIMEOUT}},
        {"unplugged in the data", {GONE, 4, 0, 0, GONE, 0}, {SaveCause::Unplugged, GONE}},
        {"cancelled in the data",
         {CANCELLED, 4, 0, TIMEOUT, CANCELLED, 0},
         {SaveCause::Cancelled, CANCELLED}},
        {"data read stalled", {STALL, 4, 0, 0, STALL, 0}, {SaveCause::Unnamed, STALL}},
        {"no driver", {12, 4, 0, 0, 12, 0}, {SaveCause::Unnamed, 12}},
        // A data read after a successful header read at version 3 cannot happen; were it
        // refused all the same, the version is still what to report.
        {"data read refused", {TOO_OLD, 3, 0, 0, TOO_OLD, 0}, {SaveCause::ProtocolTooOld, 0, 3}},
    };
    for (const ExplainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SaveOutcome outcome = TqUsb::ExplainSave(c.evidence);
        EXPECT_EQ(outcome.cause, c.expected.cause);
        EXPECT_EQ(outcome.status, c.expected.status);
        EXPECT_EQ(outcome.version, c.expected.version);
    }
}

namespace fs = std::filesystem;

struct SaveCase {
    const char* name;
    std::vector<std::uint8_t> region;
    std::uint32_t protocolVersion;
    int failedRead;  // the memory read that fails (0: the header's, 1: the data's), or -1
    std::int32_t failure;
    const char* folder;  // below the test's folder; a missing one makes the file call fail
    SaveOutcome expected;
};

// The evidence comes from the save itself: a code the last error held before it, or a read
// status of an earlier save, never decides.
TEST(SaveAndExplain, GathersTheEvidenceOfThisSave) {
    const std::vector<std::uint8_t> stored = pxtest::StoredFile(pxtest::Pattern(3000, 5));
    const SaveCase cases[] = {
        {"saved", stored, 4, -1, 0, ".", {SaveCause::Saved}},
        {"empty region", pxtest::Header(0x7654, 0, 0), 4, -1, 0, ".", {SaveCause::NoArchive}},
        {"wrong magic", pxtest::Header(0x7655, 16, 0), 4, -1, 0, ".", {SaveCause::NoArchive}},
        {"version 3", stored, 3, -1, 0, ".", {SaveCause::ProtocolTooOld, 0, 3}},
        {"header read timed out", stored, 4, 0, 121, ".", {SaveCause::StoppedAnswering, 121}},
        {"unplugged in the data", stored, 4, 1, 1167, ".", {SaveCause::Unplugged, 1167}},
        {"folder missing", stored, 4, -1, 0, "missing", {SaveCause::Unnamed, NOTHING_COPIED}},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        pxtest::TempDir dir;
        ASSERT_TRUE(dir.Made()) << dir.Error();
        auto owned = std::make_unique<pxtest::MemoryImageDevice>(
            wire::device::REGIONS[0].headerAddress, c.region, c.protocolVersion);
        pxtest::MemoryImageDevice& device = *owned;
        TqUsb::CUsbDevice connection(std::move(owned));
        ASSERT_EQ(connection.Open(u"image"), 0);
        // A failed read before the save, and a code left by some earlier call.
        if (c.protocolVersion >= 4) {
            device.FailMemoryRead(0, STALL);
            std::uint8_t byte = 0;
            ASSERT_EQ(connection.ReadMemory(0, 1, &byte), STALL);
        }
        if (c.failedRead >= 0) device.FailMemoryRead(1 + c.failedRead, c.failure);
        SetLastError(ERROR_DISK_FULL);

        TqUsb::CMemoryFormat memoryFormat;
        const SaveOutcome outcome = TqUsb::SaveAndExplain(
            memoryFormat, 0, connection, (dir.Path() / c.folder / "PX-K31A.zip").u16string());
        EXPECT_EQ(outcome.cause, c.expected.cause);
        EXPECT_EQ(outcome.status, c.expected.status);
        EXPECT_EQ(outcome.version, c.expected.version);
    }
}

}  // namespace
