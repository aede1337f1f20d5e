// Stored files saved from a px-k31a-sim process through the whole stack: discovery, the
// WinUSB driver over the USB/IP backend, the chunked memory read into the mapped file.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "memory/memory_format.h"
#include "tests/support/device_image.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a path that cannot be opened gives an empty vector, because
// the stream's buffer then reports end of input at once.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is flushed and closed at the end of this statement, so the file is complete
// before the simulator is started on it.
void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

TEST(SaveFromSim, RegionsAtTheirMaximumSizeArriveByteForByte) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    // Each region is filled to its maximum data size, so the save has to fetch every chunk the
    // region can hold.
    const std::vector<std::uint8_t> region0 =
        pxtest::Pattern(wire::device::REGIONS[0].maxDataSize, 11);
    const std::vector<std::uint8_t> region1 =
        pxtest::Pattern(wire::device::REGIONS[1].maxDataSize, 13);
    WriteFile(dir.Path() / "region0.bin", region0);
    WriteFile(dir.Path() / "region1.bin", region1);

    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", (dir.Path() / "region0.bin").string(),
                                           "--region1", (dir.Path() / "region1.bin").string()});
    // Stops before the environment is touched if the simulator never came up.
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    // Set before Open, so the connection's discovery finds the simulator's USB/IP servers; the
    // last argument 1 replaces any value already present.
    ASSERT_EQ(::setenv("USBIP_SERVERS", sim.UsbipServers().c_str(), 1), 0);

    TqUsb::CUsbDevice connection;
    ASSERT_EQ(connection.Open(u""), 0);
    TqUsb::CMemoryFormat format;
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    EXPECT_EQ(format.SaveToFile(0, connection, (out / "PX-K31A.zip").u16string()), 0);
    // Region 1's path is joined by hand with "/" instead of the path operator, so both ways of
    // forming the UTF-16 path reach SaveToFile.
    EXPECT_EQ(format.SaveToFile(1, connection, out.u16string() + u"/region1.bin"), 0);
    EXPECT_EQ(connection.Close(), 0);
    ::unsetenv("USBIP_SERVERS");

    EXPECT_TRUE(ReadFile(out / "PX-K31A.zip") == region0);
    EXPECT_TRUE(ReadFile(out / "region1.bin") == region1);
    // Exactly two entries: the saves leave no other file, such as a temporary or a second copy, in
    // the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

}  // namespace
