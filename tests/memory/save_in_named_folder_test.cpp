// SaveToFile into folders named in several scripts, on the real file system of whichever
// system runs the test: the path must reach the OS in its own encoding (UTF-8 on Linux, the
// wide file calls on Windows, where an 8-bit code page would lose or misname such folders).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_format.h"
#include "tests/support/device_image.h"
#include "tests/support/memory_device.h"
#include "tests/support/temp_dir.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SaveInNamedFolderTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.Made()) << dir.Error(); }

    std::int32_t Save(const std::vector<std::uint8_t>& data, const std::u16string& path) {
        auto device = std::make_unique<pxtest::MemoryImageDevice>(
            wire::device::REGIONS[0].headerAddress, pxtest::StoredFile(data));
        TqUsb::CUsbDevice connection(std::move(device));
        if (connection.Open(u"image") != 0) return -1;
        return TqUsb::CMemoryFormat().SaveToFile(0, connection, path);
    }

    pxtest::TempDir dir;
};

TEST_F(SaveInNamedFolderTest, FileLandsInTheFolderOfThatName) {
    const struct {
        const char* name;
        const char* folder;  // UTF-8
    } cases[] = {
        {"Latin-1", u8"Mesures_\u00e9t\u00e9"},
        {"Cyrillic and CJK", u8"\u0414\u0430\u043d\u043d\u044b\u0435_\u6570\u636e"},
        {"Greek with a blank", u8"\u039c\u03b5\u03c4\u03c1\u03ae\u03c3\u03b5\u03b9\u03c2 2026"},
        {"outside the BMP", u8"\U0001F4C1_cal"},
    };
    const std::vector<std::uint8_t> data = pxtest::Pattern(3000, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::u8path(c.folder);
        ASSERT_TRUE(fs::create_directory(dir.Path() / folder));

        EXPECT_EQ(Save(data, (dir.Path() / folder / "PX-K31A.zip").u16string()), 0);

        EXPECT_EQ(ReadFile(dir.Path() / folder / "PX-K31A.zip"), data);
        EXPECT_EQ(dir.Entries(),
                  (std::vector<std::string>{c.folder, std::string(c.folder) + "/PX-K31A.zip"}));
        fs::remove_all(dir.Path() / folder);
    }
}

// A NUL would cut the name short at the file call and save under another name.
TEST_F(SaveInNamedFolderTest, NameWithNulCreatesNothing) {
    const std::u16string path =
        dir.Child("PX-K31A.zip").u16string() + std::u16string(u"\0.evil", 6);
    EXPECT_EQ(Save(pxtest::Pattern(16, 0), path), TqUsb::CMemoryFormat::STATUS_NOTHING_COPIED);
    EXPECT_TRUE(dir.Entries().empty());
}

}  // namespace
