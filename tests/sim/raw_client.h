#pragma once
// A bare USB/IP client for poking px-k31a-sim byte by byte. Every receive is bounded, so a
// server that stays silent fails the test instead of hanging it.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/unique_fd.h"
#include "wire/usbip_codec.h"

namespace pxtest {

namespace usbip = wire::usbip;

class RawClient {
  public:
    static constexpr int RECEIVE_TIMEOUT_MS = 5000;

    // Connects to "unix:/path" or "127.0.0.1:PORT"; Connected() tells whether it worked.
    explicit RawClient(const std::string& address);
    bool Connected() const { return fd.Valid(); }

    bool Send(const std::vector<std::uint8_t>& bytes);
    // Exactly `length` bytes, within RECEIVE_TIMEOUT_MS each; false on end, error or time-out.
    bool Receive(std::vector<std::uint8_t>* bytes, std::size_t length);
    // True when nothing arrives within `ms` and the connection is still open.
    bool Silent(int ms);
    // True when the server closes the connection within RECEIVE_TIMEOUT_MS (anything it sent
    // before is skipped).
    bool ClosedByServer();

    // OP phase.
    bool Devlist(std::vector<std::uint8_t>* reply);  // the whole reply, to the server's close
    std::uint32_t Import(const std::string& busid);  // the reply status; ST_OK: URB phase follows

    // URB phase, for the device imported as bus 1 device `devnum`.
    void SetDevnum(std::uint32_t devnum) { devid = usbip::MakeDevid(1, devnum); }
    bool SubmitControl(std::uint32_t seqnum, const usbip::SetupPacket& setup,
                       std::int32_t bufferLength = -1);
    bool SubmitBulkOut(std::uint32_t seqnum, const std::vector<std::uint8_t>& data);
    bool SubmitBulkIn(std::uint32_t seqnum, std::int32_t length);
    bool SubmitUnlink(std::uint32_t seqnum, std::uint32_t target);

    struct Reply {
        std::uint32_t command = 0;
        std::uint32_t seqnum = 0;
        std::int32_t status = 0;
        std::int32_t actualLength = 0;
        std::vector<std::uint8_t> data;  // IN payload (the caller says whether to expect it)
    };
    // One RET_SUBMIT or RET_UNLINK. With `inData`, a RET_SUBMIT's actualLength payload bytes
    // are read too.
    bool ReadReply(Reply* reply, bool inData);

    int Fd() const { return fd.Get(); }

  private:
    sim::UniqueFd fd;
    std::uint32_t devid = usbip::MakeDevid(1, 1);
};

// A command of the device protocol: little-endian 32-bit fields.
std::vector<std::uint8_t> Command(std::initializer_list<std::uint32_t> fields);

}  // namespace pxtest
