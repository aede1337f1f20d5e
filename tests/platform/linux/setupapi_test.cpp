/*
 * Tests the SetupAPI device-interface calls against fake USB hosts that the fixture installs. A
 * set is made with SetupDiGetClassDevsW, its members are walked by index with
 * SetupDiEnumDeviceInterfaces, each member's path is read with SetupDiGetDeviceInterfaceDetailW,
 * and the set is released with SetupDiDestroyDeviceInfoList. PathAt and AllPaths wrap the size
 * query and then the filled call, in the order every path read needs. Failures are checked through
 * GetLastError straight after the failing call, before any other call can overwrite it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/kernel32.h"
#include "platform/setupapi_calls.h"
#include "tests/platform/linux/usb_fixture.h"

namespace {

using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;

// The class the device's driver package registers.
constexpr GUID INTERFACE_CLASS = {
    0x5E0D2A71, 0x8B3C, 0x4F19, {0xA6, 0xD2, 0x0C, 0x93, 0xE1, 0x7B, 0x4A, 0x58}};
constexpr GUID OTHER_CLASS = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// Both flags are needed: UnsupportedArgumentsAreRefused shows that dropping either one makes
// SetupDiGetClassDevsW fail with ERROR_INVALID_FLAGS.
constexpr DWORD FLAGS = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// A zeroed record whose cbSize is its own size. Enumeration refuses any other cbSize (28 in
// InterfaceRecordChecks), so every record passed in is made here.
SP_DEVICE_INTERFACE_DATA InterfaceRecord() {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
}

// The device's path at `index` by the two-call protocol; empty when any step fails.
std::u16string PathAt(HDEVINFO set, DWORD index) {
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    // The set is always queried for INTERFACE_CLASS, so an index past the last member ends here
    // with an empty result.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &INTERFACE_CLASS, index, &data)) return {};
    DWORD required = 0;
    // The size query has to fail, and fail with ERROR_INSUFFICIENT_BUFFER. A success or any other
    // error means the member has no readable path.
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<unsigned char> buffer(required);
    // cbSize must be the size of the record's fixed part, 8, and not the buffer size;
    // DetailSizeQueryAndBufferChecks shows 6 and the whole buffer size being refused. memcpy is
    // used because the vector's bytes need not be aligned for a DWORD store.
    const DWORD fixed = 8;
    std::memcpy(buffer.data(), &fixed, sizeof fixed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, &required, nullptr))
        return {};
    // The path starts right after the 4-byte cbSize and runs up to the terminator the call writes,
    // so the string's length comes from that terminator.
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + 4));
}

// Stops at the first empty path, so a member whose detail query fails cuts the list short there.
// FailedDetailQueryForOneMember reads by index with PathAt for that reason.
std::vector<std::u16string> AllPaths(HDEVINFO set) {
    std::vector<std::u16string> paths;
    for (DWORD i = 0;; ++i) {
        std::u16string path = PathAt(set, i);
        if (path.empty()) break;
        paths.push_back(std::move(path));
    }
    return paths;
}

// The fixture supplies `host`, installed as the only host for the test, and the VID and PID
// constants.
class SetupApiTest : public pxtest::FakeUsbTest {};

TEST_F(SetupApiTest, PathsOfTheAttachedInterfaces) {
    struct Row {
        std::uint16_t vid, pid;
        const char* instance;
        // -1 gives a path with no &mi_ part; 0 and 10 give mi_00 and mi_0a, two lowercase hex
        // digits.
        int composite;
        std::u16string path;
    };
    // The suffix every expected path shares.
    const std::u16string guid = u"#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";
    const Row rows[] = {
        {0x1d7c, 0x02b4, "usbip-1-1", -1, u"\\\\?\\usb#vid_1d7c&pid_02b4#usbip-1-1" + guid},
        {0x1d7c, 0x02b4, "sn0042", 0, u"\\\\?\\usb#vid_1d7c&pid_02b4&mi_00#sn0042" + guid},
        {0xABCD, 0x00EF, "x", 10, u"\\\\?\\usb#vid_abcd&pid_00ef&mi_0a#x" + guid},
    };
    // Members are expected back in the order they were attached.
    for (const Row& row : rows) host.Attach(row.vid, row.pid, row.instance, row.composite);

    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    const std::vector<std::u16string> paths = AllPaths(set);
    ASSERT_EQ(paths.size(), std::size(rows));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(rows[i].instance);
        EXPECT_EQ(paths[i], rows[i].path);
    }
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    // Three members sit at indexes 0 to 2, so index 3 is the first one past the end and must
    // report ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &INTERFACE_CLASS, 3, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, DetailSizeQueryAndBufferChecks) {
    host.Attach(VID, PID, "fake-1");
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &INTERFACE_CLASS, 0, &data));
    EXPECT_TRUE(data.InterfaceClassGuid == INTERFACE_CLASS);

    const std::u16string path =
        u"\\\\?\\usb#vid_1d7c&pid_02b4#fake-1#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";
    // The cbSize DWORD plus the path in UTF-16 with its terminator. The path here is 71
    // characters, so 4 + 72 * 2 = 148 bytes.
    const DWORD expectedSize = 4 + (static_cast<DWORD>(path.size()) + 1) * 2;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expectedSize);

    // One byte more than needed, starting at an odd address: the record need not be aligned.
    std::vector<unsigned char> storage(expectedSize + 2, 0xEE);
    unsigned char* bytes = storage.data() + 1;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes);
    // Writes cbSize byte by byte, because `bytes` sits at an odd address.
    const auto setCbSize = [&](DWORD value) { std::memcpy(bytes, &value, sizeof value); };

    struct Row {
        const char* what;
        DWORD cbSize;
        DWORD size;
        DWORD error;  // ERROR_SUCCESS: the call succeeds
    };
    const Row rows[] = {
        {"cbSize of the whole buffer", expectedSize, expectedSize, ERROR_INVALID_USER_BUFFER},
        {"cbSize 6 (the 32-bit build's value)", 6, expectedSize, ERROR_INVALID_USER_BUFFER},
        {"buffer smaller than the fixed part", 8, 4, ERROR_INVALID_USER_BUFFER},
        {"buffer one byte short", 8, expectedSize - 1, ERROR_INSUFFICIENT_BUFFER},
        {"exact size", 8, expectedSize, ERROR_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        setCbSize(row.cbSize);
        required = 0;
        // Cleared first, so the success row proves the call left the last error at ERROR_SUCCESS
        // and did not just keep an older one.
        SetLastError(ERROR_SUCCESS);
        const BOOL ok =
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, row.size, &required, nullptr);
        // A row expects success exactly when its error is ERROR_SUCCESS.
        EXPECT_EQ(ok != FALSE, row.error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), row.error);
    }
    std::u16string written(path.size() + 1, u'?');
    std::memcpy(written.data(), bytes + 4, written.size() * 2);
    EXPECT_EQ(written, path + u'\0');
    // storage[expectedSize + 1] is the one spare byte after the record, still 0xEE if nothing
    // overran.
    EXPECT_EQ(storage[expectedSize + 1], 0xEE) << "wrote past the buffer";

    // A size without a buffer is a caller error, not a size query.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 100, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    // The device record, if asked for, is checked and filled too.
    SP_DEVINFO_DATA devInfo{};
    // 28 is not the record's size, so the call has to refuse it even though the detail buffer
    // itself is valid.
    devInfo.cbSize = 28;
    // The detail record is reset to a valid cbSize, so only devInfo can cause the failure below.
    // `required` is null here, which the call accepts.
    setCbSize(8);
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set, &data, detail, expectedSize, nullptr, &devInfo));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    devInfo.cbSize = sizeof devInfo;
    EXPECT_TRUE(
        SetupDiGetDeviceInterfaceDetailW(set, &data, detail, expectedSize, nullptr, &devInfo));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, InterfaceRecordChecks) {
    host.Attach(VID, PID, "fake-1");
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    // A wrong cbSize is refused before any member is looked at.
    data.cbSize = 28;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &INTERFACE_CLASS, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // A record that no enumeration filled in names no member.
    data = InterfaceRecord();
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Asking for another class in a set of ours finds nothing.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &OTHER_CLASS, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, AnotherClassGivesAnEmptySetWithoutAskingTheHosts) {
    host.Attach(VID, PID, "fake-1");
    // The set is still a valid handle, just an empty one.
    HDEVINFO set = SetupDiGetClassDevsW(&OTHER_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &OTHER_CLASS, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // No host was asked to enumerate, because the class is refused before any host is queried.
    EXPECT_EQ(host.EnumerateCount(), 0);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, UnsupportedArgumentsAreRefused) {
    struct Row {
        const char* what;
        const GUID* guid;
        PCWSTR enumerator;
        DWORD flags;
        DWORD error;
    };
    const Row rows[] = {
        {"without DIGCF_PRESENT", &INTERFACE_CLASS, nullptr, DIGCF_DEVICEINTERFACE,
         ERROR_INVALID_FLAGS},
        {"device setup classes", &INTERFACE_CLASS, nullptr, DIGCF_PRESENT, ERROR_INVALID_FLAGS},
        {"no class", nullptr, nullptr, FLAGS, ERROR_INVALID_PARAMETER},
        {"an enumerator", &INTERFACE_CLASS, u"USB", FLAGS, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(SetupDiGetClassDevsW(row.guid, row.enumerator, nullptr, row.flags),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), row.error);
    }
}

TEST_F(SetupApiTest, SetIsASnapshotOfTheMomentItWasMade) {
    auto& first = host.Attach(VID, PID, "first");
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // The detach and the new attach happen after the set was made, so the walk below still sees
    // only "first".
    host.Detach(first);
    host.Attach(VID, PID, "second");
    const std::vector<std::u16string> paths = AllPaths(set);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], first.Path());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, MembersOfAllHostsInHostOrder) {
    FakeUsbHost second;
    // Replaces the fixture's host list with both hosts, in this order.
    ScopedUsbHosts both({&host, &second});
    auto& b1 = second.Attach(VID, PID, "b1");
    auto& a1 = host.Attach(VID, PID, "a1");
    auto& a2 = host.Attach(VID, PID, "a2");
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // Host order comes first, then attach order within each host: b1 was attached first, yet it
    // comes last because its host is second.
    EXPECT_EQ(AllPaths(set), (std::vector<std::u16string>{a1.Path(), a2.Path(), b1.Path()}));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, HostThatCannotEnumerateFailsTheSet) {
    FakeUsbHost second;
    ScopedUsbHosts both({&host, &second});
    host.Attach(VID, PID, "a1");
    // A single failing host fails the whole set, even though the other host has a member, and its
    // error becomes the last error.
    second.FailEnumerate(ERROR_CONNECTION_REFUSED, 0, 1);
    EXPECT_EQ(SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_REFUSED);
    // The failure was planned once: the next set is whole again.
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(AllPaths(set).size(), 1u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, FailedDetailQueryForOneMember) {
    auto& good = host.Attach(VID, PID, "good");
    // The failing member still takes index 1, so the members after it keep their indexes.
    host.Attach(VID, PID, "gone").FailDetailQuery();
    auto& later = host.Attach(VID, PID, "later");
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(PathAt(set, 0), good.Path());
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    // Enumeration of the failing member succeeds; only its detail query fails.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &INTERFACE_CLASS, 1, &data));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // Index 2 still reads, so one member's failure does not spoil the rest of the set.
    EXPECT_EQ(PathAt(set, 2), later.Path());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, DestroyedOrForeignSetIsAnInvalidHandle) {
    HDEVINFO set = SetupDiGetClassDevsW(&INTERFACE_CLASS, nullptr, nullptr, FLAGS);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));
    int notASet = 0;
    // A destroyed set, null, INVALID_HANDLE_VALUE and a pointer to something that is not a set all
    // have to be refused the same way.
    const HDEVINFO bad[] = {set, nullptr, INVALID_HANDLE_VALUE, &notASet};
    for (HDEVINFO handle : bad) {
        SCOPED_TRACE(handle);
        SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(handle, nullptr, &INTERFACE_CLASS, 0, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // Destroy fails too, so destroying a set twice reports ERROR_INVALID_HANDLE.
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

}  // namespace
