// CreateFileW on device interface paths, over the fake USB host.

#include <gtest/gtest.h>

#include <string>

#include "platform/base/utf16.h"
#include "platform/kernel32.h"
#include "tests/platform/linux/usb_fixture.h"

namespace {

using pxtest::FakeCall;
using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;

// Opens a path as the tool does: read and write, shared with other openers, overlapped; a failed
// open gives INVALID_HANDLE_VALUE and sets the last error.
HANDLE OpenDevice(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// Only 'a' to 'z' change, so the GUID's hex letters and the serial number are upper-cased too,
// while any other character stays as it was.
std::u16string Upper(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return text;
}

class CreateFileTest : public pxtest::FakeUsbTest {};

TEST_F(CreateFileTest, PathsThatOpenNothing) {
    auto& device = host.Attach(VID, PID, "fake-1");
    auto& gone = host.Attach(VID, PID, "gone");
    // The detached device keeps its path, so its row checks that an unplugged device no longer
    // matches.
    host.Detach(gone);
    const std::u16string missing =
        u"\\\\?\\usb#vid_1d7c&pid_02b4#fake-2#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";
    struct Row {
        const char* what;
        std::u16string path;
        DWORD error;
    };
    // Only the empty path gives ERROR_PATH_NOT_FOUND; every other miss gives ERROR_FILE_NOT_FOUND.
    const Row rows[] = {
        {"empty path", u"", ERROR_PATH_NOT_FOUND},
        {"no attached device has it", missing, ERROR_FILE_NOT_FOUND},
        {"unplugged device", gone.Path(), ERROR_FILE_NOT_FOUND},
        {"the path with something added", device.Path() + u"x", ERROR_FILE_NOT_FOUND},
        {"a file path", u"C:\\PX-K31A.zip", ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing the error first shows that the failed CreateFileW set the code itself.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(OpenDevice(row.path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), row.error);
    }
    // The path with "x" added starts with fake-1's path, yet fake-1 was never opened: a prefix is
    // no match.
    EXPECT_EQ(device.OpenCount(), 0);
    // A path of another form never reaches the hosts (which may sit behind a network).
    const int enumerations = host.EnumerateCount();
    OpenDevice(u"C:\\PX-K31A.zip");
    EXPECT_EQ(host.EnumerateCount(), enumerations);
}

TEST_F(CreateFileTest, OpensTheMatchingInterfaceWhateverTheCaseOfThePath) {
    // "other" and interface 0 of "fake-1" share the vendor and product ids, and the composite's
    // path adds "mi_00", so only the device's own interface may be the one opened.
    host.Attach(VID, PID, "other");
    auto& composite = host.Attach(VID, PID, "fake-1", 0);
    auto& device = host.Attach(VID, PID, "fake-1");
    HANDLE handle = OpenDevice(Upper(device.Path()));
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device.OpenCount(), 1);
    EXPECT_EQ(composite.OpenCount(), 0);
    EXPECT_EQ(device.OpenHandles(), 1);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(device.OpenHandles(), 0);
    // A second close of the same handle fails, as the handle was released by the first.
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CreateFileTest, HostErrorsPassThrough) {
    auto& device = host.Attach(VID, PID, "fake-1");
    const DWORD errors[] = {ERROR_ACCESS_DENIED, ERROR_BUSY, ERROR_DEVICE_NOT_CONNECTED};
    for (DWORD error : errors) {
        SCOPED_TRACE(error);
        // The open after the loop succeeds, so none of the failures set here lasts past the loop.
        device.Fail(FakeCall::Open, error, 0, 1);
        EXPECT_EQ(OpenDevice(device.Path()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), error);
    }
    HANDLE handle = OpenDevice(device.Path());
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device.OpenHandles(), 1);
    CloseHandle(handle);
}

TEST_F(CreateFileTest, HostThatCannotEnumerate) {
    FakeUsbHost second;
    ScopedUsbHosts both({&host, &second});
    auto& device = second.Attach(VID, PID, "fake-1");
    // Only the first host fails to list its devices; the second still answers.
    host.FailEnumerate(ERROR_CONNECTION_REFUSED);
    // The device on the other host still opens.
    HANDLE handle = OpenDevice(device.Path());
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    // A device that no reachable host has may be behind the unreachable one.
    EXPECT_EQ(OpenDevice(u"\\\\?\\usb#vid_1d7c&pid_02b4#elsewhere#{5e0d2a71-8b3c-4f19-a6d2-"
                         u"0c93e17b4a58}"),
              INVALID_HANDLE_VALUE);
    // The unreachable host's error comes back instead of ERROR_FILE_NOT_FOUND, because the device
    // may be on that host.
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_REFUSED);
}

TEST_F(CreateFileTest, InterfaceWithAFailingDetailQueryCannotBeOpened) {
    auto& device = host.Attach(VID, PID, "fake-1");
    // An interface whose details cannot be read counts as absent, so its path gives
    // ERROR_FILE_NOT_FOUND.
    device.FailDetailQuery();
    EXPECT_EQ(OpenDevice(device.Path()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
