#pragma once
// Asking one USB/IP server which devices it exports (OP_REQ_DEVLIST).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb_host/usbip/usbip_socket.h"
#include "wire/usbip_codec.h"

namespace platform::usbip {

struct ExportedDevice {
    std::string busid;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t deviceClass = 0;
    std::vector<std::uint8_t> interfaceClasses;  // bInterfaceClass of each interface, in order
};

// The most devices of one server that the run keeps. A server says itself how many it lists,
// and may list any number; what it makes the run hold is bounded here, whatever it says. More
// than any real host exports.
constexpr std::size_t MAX_DEVICES_KEPT_PER_SERVER = 256;

// Why a server has no answer when the user asked the run to end before it came.
constexpr const char* NOT_ASKED_TO_THE_END = "was not asked to the end: the run was interrupted";
constexpr const char* NOT_A_DEVICE_LIST = "answered with something other than a USB/IP device list";

// Reads an OP_REP_DEVLIST as it arrives, piece by piece, into at most `keep` devices (and the
// one whose bus id is `wanted`, wherever it comes in the list). Memory is bounded by `keep`,
// not by the count the server announces; each piece is at most one device record.
class DevlistParser {
  public:
    explicit DevlistParser(std::size_t keep = MAX_DEVICES_KEPT_PER_SERVER, std::string wanted = {});

    // How many bytes the current piece still needs, and where they go; 0 once the list is
    // complete or refused.
    std::size_t Need() const { return done ? 0 : pieceSize - have; }
    std::uint8_t* Room() { return piece + have; }
    // `count` bytes (at most Need()) were written at Room().
    void Took(std::size_t count);

    bool Complete() const { return done && !refused; }
    bool Refused() const { return refused; }
    // The devices read so far (importable ones only: a bus id filling its whole field could not
    // be named in an import request), at most `keep` of them plus the wanted one.
    const std::vector<ExportedDevice>& Devices() const { return devices; }
    std::vector<ExportedDevice> TakeDevices() { return std::move(devices); }
    // The count the server announced, and how many records have been read whole.
    std::uint32_t Announced() const { return announced; }
    std::uint32_t Read() const { return read; }
    // Whether the device with the wanted bus id came (also past the kept ones).
    bool WantedSeen() const { return wantedSeen; }

  private:
    enum class Stage { Head, Record, Interface };
    void Begin(Stage next, std::size_t size);
    void EndRecord();

    const std::size_t keep;
    const std::string wanted;
    std::uint8_t piece[wire::usbip::DEVICE_RECORD_SIZE];
    std::size_t pieceSize = 0;
    std::size_t have = 0;
    Stage stage = Stage::Head;
    bool done = false;
    bool refused = false;
    std::uint32_t announced = 0;
    std::uint32_t read = 0;
    unsigned interfacesLeft = 0;
    ExportedDevice current;
    bool currentKept = false;
    bool wantedSeen = false;
    std::size_t kept = 0;  // of the first `keep` records (the wanted one past them is extra)
    std::vector<ExportedDevice> devices;
};

// What a failed connect means, in words for a person.
std::string ConnectFailure(int error);
// What a receive that ended early means, in words for a person.
std::string ReceiveFailure(IoResult result);

// Connects, sends OP_REQ_DEVLIST and reads the whole answer before the deadline. False when
// the server cannot be reached, closes early, is too slow, or answers anything but a
// well-formed device list; *devices is then empty, and *failure (when given) says which of
// these it was, in words for a person. Keeps at most MAX_DEVICES_KEPT_PER_SERVER devices.
bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices, std::string* failure = nullptr);
// The same over a connection that is already made.
bool QueryExportedDevicesOver(int fd, Deadline deadline, std::vector<ExportedDevice>* devices,
                              std::string* failure = nullptr);

}  // namespace platform::usbip
