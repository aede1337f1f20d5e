#pragma once
// Region 1 at its maximum size on a px-k31a-sim process, with a connection opened through the
// whole stack (discovery, the WinUSB stand-in, the USB/IP client): what the throughput
// benchmarks read from, set up once per benchmark program.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/device_image.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace pxbench {

constexpr std::uint32_t REGION1 = 1;
constexpr std::uint32_t REGION1_DATA_ADDRESS =
    wire::device::REGIONS[REGION1].headerAddress + wire::device::HEADER_SIZE;
constexpr std::size_t REGION1_LENGTH = wire::device::REGIONS[REGION1].maxDataSize;

struct Region1Device {
    pxtest::TempDir dir;
    std::vector<std::uint8_t> data;
    std::unique_ptr<pxtest::SimProcess> sim;
    std::unique_ptr<TqUsb::CUsbDevice> connection;
    std::string error;  // empty when the connection is open

    // `simArguments` go to px-k31a-sim besides the region, for example a rate limit.
    explicit Region1Device(std::uint32_t patternSeed, std::vector<std::string> simArguments = {})
        : data(pxtest::Pattern(REGION1_LENGTH, patternSeed)) {
        if (!dir.Made()) {
            error = "no temporary folder: " + dir.Error();
            return;
        }
        const std::filesystem::path regionFile = dir.Path() / "region1.bin";
        std::ofstream(regionFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        simArguments.insert(simArguments.end(), {"--region1", regionFile.string()});
        sim = std::make_unique<pxtest::SimProcess>(PX_SIM_BINARY, simArguments);
        if (!sim->Ready()) {
            error = sim->Error();
            return;
        }
        ::setenv("USBIP_SERVERS", sim->UsbipServers().c_str(), 1);
        connection = std::make_unique<TqUsb::CUsbDevice>();
        if (connection->Open(u"") != 0) error = "the virtual device did not open";
    }
    ~Region1Device() {
        if (connection) connection->Close();
    }
    Region1Device(const Region1Device&) = delete;
    Region1Device& operator=(const Region1Device&) = delete;
};

}  // namespace pxbench
