#pragma once
// px-k31a-sim's command line.

#include <QStringList>
#include <array>
#include <cstdint>
#include <string>

#include "sim/device_model.h"
#include "sim/listen_address.h"

namespace sim {

struct SimOptions {
    ListenAddress listen;
    std::array<std::string, MemoryImage::REGION_COUNT> regionFiles;  // empty: an empty region
    std::string imageFile;                                           // a raw 16 MiB image
    std::uint64_t headerValue = 0;  // the second value of every region header we write
    bool badHeaderMagic = false;
    bool oversizeHeader = false;
    int devices = 1;
    bool sharedImport = false;
    // The first device's bus id instead of "1-1" (UTF-8, 1 to 31 bytes, no NUL): text as a
    // hostile or odd server sends it.
    std::string firstBusid;
    DeviceSettings device;  // the first device; the others differ only in their serial numbers
};

// The exit code of the simulator's programs for a command line or an input file they refuse.
constexpr int EXIT_BAD_INPUT = 2;

enum class ParseOutcome {
    Run,
    ShowText,  // --help or --version: print *text to stdout and exit 0
    Error,     // print *text to stderr and exit 2
};

ParseOutcome ParseOptions(const QStringList& arguments, SimOptions* options, std::string* text);

// The serial number of device `index` (0-based): the first keeps the given one.
std::string SerialOf(const std::string& first, int index);

}  // namespace sim
