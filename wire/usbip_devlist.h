#pragma once
// An OP_REP_DEVLIST read as it arrives, piece by piece: what a USB/IP server's device list says,
// with the memory it may make its reader hold bounded by the reader, not by the list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire/usbip_codec.h"

namespace wire::usbip {

struct ExportedDevice {
    std::string busid;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t deviceClass = 0;
    std::vector<std::uint8_t> interfaceClasses;  // bInterfaceClass of each interface, in order
};

// Reads the list into at most `keep` devices (and the one whose bus id is `wanted`, wherever it
// comes in the list). Memory is bounded by `keep`, not by the count the server announces; each
// piece is at most one device record.
class DevlistParser {
  public:
    explicit DevlistParser(std::size_t keepAtMost, std::string wantedBusid = {})
        : keep(keepAtMost), wanted(std::move(wantedBusid)) {
        Begin(Stage::Head, OP_HEADER_SIZE + DEVLIST_COUNT_SIZE);
    }

    // How many bytes the current piece still needs, and where they go; 0 once the list is
    // complete or refused.
    std::size_t Need() const { return done ? 0 : pieceSize - have; }
    std::uint8_t* Room() { return piece + have; }
    // `count` bytes (at most Need()) were written at Room().
    void Took(std::size_t count) {
        have += count;
        if (done || have < pieceSize) return;
        switch (stage) {
            case Stage::Head:
                TookHead();
                return;
            case Stage::Record:
                TookRecord();
                return;
            case Stage::Interface:
                if (currentKept)
                    current.interfaceClasses.push_back(
                        DecodeInterfaceRecord(piece).bInterfaceClass);
                if (--interfacesLeft == 0) {
                    EndRecord();
                } else {
                    Begin(Stage::Interface, INTERFACE_RECORD_SIZE);
                }
                return;
        }
    }

    bool Complete() const { return done && !refused; }
    bool Refused() const { return refused; }
    // The devices read so far (importable ones only: a bus id filling its whole field could not
    // be named in an import request), at most `keep` of them plus the wanted one.
    std::vector<ExportedDevice> TakeDevices() { return std::move(devices); }
    // The count the server announced, and how many records have been read whole.
    std::uint32_t Announced() const { return announced; }
    std::uint32_t Read() const { return read; }
    // Whether the device with the wanted bus id came (also past the kept ones).
    bool WantedSeen() const { return wantedSeen; }

  private:
    enum class Stage { Head, Record, Interface };

    void Begin(Stage next, std::size_t size) {
        stage = next;
        pieceSize = size;
        have = 0;
    }

    void TookHead() {
        const OpHeader header = DecodeOpHeader(piece);
        if (header.version != VERSION || header.code != OP_REP_DEVLIST || header.status != ST_OK) {
            done = refused = true;
            return;
        }
        announced = DecodeDevlistCount(piece + OP_HEADER_SIZE);
        if (announced == 0) done = true;
        Begin(Stage::Record, DEVICE_RECORD_SIZE);
    }

    void TookRecord() {
        const DeviceRecord decoded = DecodeDeviceRecord(piece);
        current = ExportedDevice{};
        // A busid that fills all 32 bytes cannot be named in an import request.
        const bool importable = !decoded.busid.empty() && decoded.busid.size() < BUSID_SIZE;
        const bool isWanted = importable && !wanted.empty() && decoded.busid == wanted;
        currentKept = importable && (kept < keep || isWanted);
        if (importable && kept < keep) ++kept;
        if (isWanted) wantedSeen = true;
        if (currentKept) {
            current.busid = decoded.busid;
            current.vendorId = decoded.idVendor;
            current.productId = decoded.idProduct;
            current.deviceClass = decoded.bDeviceClass;
        }
        interfacesLeft = decoded.bNumInterfaces;
        if (interfacesLeft == 0) {
            EndRecord();
        } else {
            Begin(Stage::Interface, INTERFACE_RECORD_SIZE);
        }
    }

    void EndRecord() {
        if (currentKept) devices.push_back(std::move(current));
        ++read;
        if (read == announced) done = true;
        Begin(Stage::Record, DEVICE_RECORD_SIZE);
    }

    const std::size_t keep;
    const std::string wanted;
    std::uint8_t piece[DEVICE_RECORD_SIZE];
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

}  // namespace wire::usbip
