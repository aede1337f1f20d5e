#include "sim/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include "sim/rate_limiter.h"
#include "sim/socket_io.h"

namespace sim {
namespace {

namespace usbip = wire::usbip;
namespace dw = wire::device;

// The largest OUT data stage we accept: a control request's wLength cannot say more, and the
// bulk commands are a dozen bytes. Anything larger is a malformed stream.
constexpr std::int32_t MAX_OUT_LENGTH = 65536;
// Bulk IN requests that may wait for an answer at once; a client that queues more is broken.
constexpr std::size_t MAX_PENDING_IN = 1024;

constexpr std::uint32_t EP_CONTROL = 0;
constexpr std::uint32_t MAX_ENDPOINT_NUMBER = 15;

std::int32_t WireStatus(TransferStatus status) {
    return status == TransferStatus::Ok ? usbip::STATUS_OK : usbip::STATUS_EPIPE;
}

// The URB phase of an imported device.
class UrbStream {
  public:
    UrbStream(int socket, const ExportedDevice& device, const StopFlag& stop)
        : fd(socket),
          devid(usbip::MakeDevid(device.busnum, device.devnum)),
          session(*device.model),
          limiter(device.model->Settings().faults.rateLimit, stop, socket),
          noOutAnswerAt(device.model->Settings().faults.noOutAnswerAt) {}

    // Returns when the connection is to be closed.
    void Run() {
        std::uint8_t header[usbip::URB_HEADER_SIZE];
        while (RecvExactly(fd, header, sizeof header)) {
            const usbip::UrbBasic basic = usbip::DecodeUrbBasic(header);
            // Like the Linux server, a command for another device means the stream is corrupt.
            if (basic.devid != devid) {
                std::fprintf(stderr, "px-k31a-sim: dropping a connection: devid %08x\n",
                             basic.devid);
                return;
            }
            bool keep = false;
            if (basic.command == usbip::CMD_SUBMIT) {
                keep = Submit(usbip::DecodeCmdSubmit(header));
            } else if (basic.command == usbip::CMD_UNLINK) {
                keep = Unlink(usbip::DecodeCmdUnlink(header));
            } else {
                std::fprintf(stderr, "px-k31a-sim: dropping a connection: command %u\n",
                             basic.command);
            }
            if (!keep) {
                return;
            }
        }
    }

  private:
    struct PendingIn {
        std::uint32_t seqnum;
        std::uint32_t length;
        std::int32_t numberOfPackets;
    };

    bool Submit(const usbip::CmdSubmit& cmd) {
        const usbip::UrbBasic& b = cmd.basic;
        if (b.ep > MAX_ENDPOINT_NUMBER || b.direction > usbip::DIR_IN ||
            cmd.transferBufferLength < 0 ||
            (b.direction == usbip::DIR_OUT && cmd.transferBufferLength > MAX_OUT_LENGTH)) {
            std::fprintf(stderr, "px-k31a-sim: dropping a connection: malformed submit\n");
            return false;
        }
        const auto length = static_cast<std::uint32_t>(cmd.transferBufferLength);
        if (b.direction == usbip::DIR_OUT) {
            outData.resize(length);
            if (!RecvExactly(fd, outData.data(), length)) {
                return false;
            }
        }
        if (b.ep == EP_CONTROL) {
            return Control(cmd, length);
        }
        const auto endpoint =
            static_cast<std::uint8_t>(b.ep | (b.direction == usbip::DIR_IN ? 0x80 : 0));
        if (endpoint == dw::BULK_OUT_PIPE) {
            if (++bulkOuts == noOutAnswerAt) {
                SwallowEverything();
                return false;
            }
            const TransferStatus status = session.BulkOut(endpoint, outData.data(), length);
            if (!ReplyOut(cmd, status, length)) {
                return false;
            }
            return ServePending();
        }
        if (endpoint == dw::BULK_IN_PIPE) {
            if (pending.size() >= MAX_PENDING_IN) {
                std::fprintf(stderr, "px-k31a-sim: dropping a connection: too many IN requests\n");
                return false;
            }
            pending.push_back({b.seqnum, length, cmd.numberOfPackets});
            return ServePending();
        }
        return ReplyOut(cmd, TransferStatus::Stall, 0);  // no such endpoint: stall
    }

    bool Control(const usbip::CmdSubmit& cmd, std::uint32_t length) {
        const usbip::SetupPacket setup = usbip::DecodeSetup(cmd.setup);
        const bool in = cmd.basic.direction == usbip::DIR_IN;
        if (setup.IsIn() != in) {
            return in ? ReplyIn(cmd.basic.seqnum, cmd.numberOfPackets, usbip::STATUS_EPIPE, nullptr,
                                0)
                      : ReplyOut(cmd, TransferStatus::Stall, 0);
        }
        ControlResult result = session.Control(setup, outData.data(), in ? 0 : length);
        if (!in) {
            return ReplyOut(cmd, result.status, length);
        }
        // Never more than the host's buffer holds, whatever wLength said.
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(result.data.size(), length));
        return ReplyIn(cmd.basic.seqnum, cmd.numberOfPackets, WireStatus(result.status),
                       result.data.data(), n);
    }

    // Answers the waiting IN requests, oldest first, while the device has bytes for them.
    bool ServePending() {
        while (!pending.empty()) {
            const PendingIn next = pending.front();
            const InTransfer t = session.BulkIn(dw::BULK_IN_PIPE, next.length);
            if (t.status == TransferStatus::Pending) {
                return true;
            }
            pending.pop_front();
            if (t.unplug || t.wedge) {
                // The header promises t.length bytes; the device vanishes part way through, or
                // wedges there and sends nothing more while the connection stays.
                SendRet(next.seqnum, next.numberOfPackets, usbip::STATUS_OK, t.length, t.data,
                        t.deliveredBeforeUnplug);
                if (t.wedge) SwallowEverything();
                return false;
            }
            if (!ReplyIn(next.seqnum, next.numberOfPackets, WireStatus(t.status), t.data,
                         t.length)) {
                return false;
            }
        }
        return true;
    }

    // A wedged device behind a server that still holds the connection: whatever the host sends
    // is read and nothing is answered, until the host gives up (or the server stops).
    void SwallowEverything() {
        std::uint8_t sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }

    bool Unlink(const usbip::CmdUnlink& cmd) {
        usbip::RetUnlink ret;
        ret.basic.seqnum = cmd.basic.seqnum;
        ret.status = usbip::STATUS_OK;  // already answered, or never seen
        const auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingIn& p) {
            return p.seqnum == cmd.unlinkSeqnum;
        });
        if (it != pending.end()) {
            // Cancelled before it took any data: the answer stays for the next request.
            pending.erase(it);
            ret.status = usbip::STATUS_ECONNRESET;
        }
        std::uint8_t header[usbip::URB_HEADER_SIZE];
        usbip::EncodeRetUnlink(ret, header);
        return SendAll(fd, header, sizeof header, nullptr, 0);
    }

    bool ReplyOut(const usbip::CmdSubmit& cmd, TransferStatus status, std::uint32_t accepted) {
        const bool ok = status == TransferStatus::Ok;
        return SendRet(cmd.basic.seqnum, cmd.numberOfPackets, WireStatus(status), ok ? accepted : 0,
                       nullptr, 0);
    }

    bool ReplyIn(std::uint32_t seqnum, std::int32_t packets, std::int32_t status,
                 const std::uint8_t* data, std::uint32_t length) {
        return SendRet(seqnum, packets, status, length, data, length);
    }

    bool SendRet(std::uint32_t seqnum, std::int32_t packets, std::int32_t status,
                 std::uint32_t actualLength, const std::uint8_t* data, std::uint32_t dataLength) {
        usbip::RetSubmit ret;
        ret.basic.seqnum = seqnum;
        ret.status = status;
        ret.actualLength = static_cast<std::int32_t>(actualLength);
        ret.numberOfPackets = packets;  // echoed: 0 or -1, whichever the client uses
        std::uint8_t header[usbip::URB_HEADER_SIZE];
        usbip::EncodeRetSubmit(ret, header);
        return SendAll(fd, header, sizeof header, data, dataLength, &limiter);
    }

    const int fd;
    const std::uint32_t devid;
    DeviceSession session;
    RateLimiter limiter;
    std::deque<PendingIn> pending;
    std::vector<std::uint8_t> outData;
    const std::uint32_t noOutAnswerAt;
    std::uint32_t bulkOuts = 0;  // bulk OUT submissions seen on this connection
};

void ServeImport(int fd, DeviceRegistry& registry, const StopFlag& stop) {
    std::uint8_t busidField[usbip::BUSID_SIZE];
    if (!RecvExactly(fd, busidField, sizeof busidField)) {
        return;
    }
    ImportLease lease;
    const ExportedDevice* device = nullptr;
    const std::uint32_t status =
        registry.Import(usbip::DecodeImportBusid(busidField), &lease, &device);
    std::uint8_t reply[usbip::IMPORT_REPLY_SIZE];
    usbip::EncodeOpHeader({usbip::VERSION, usbip::OP_REP_IMPORT, status}, reply);
    if (status != usbip::ST_OK) {
        SendAll(fd, reply, usbip::OP_HEADER_SIZE, nullptr, 0);
        return;
    }
    usbip::EncodeDeviceRecord(registry.Record(*device), reply + usbip::OP_HEADER_SIZE);
    if (!SendAll(fd, reply, sizeof reply, nullptr, 0)) {
        return;
    }
    UrbStream(fd, *device, stop).Run();
}

}  // namespace

void ServeConnection(int fd, DeviceRegistry& registry, const StopFlag& stop) {
    std::uint8_t op[usbip::OP_HEADER_SIZE];
    if (RecvExactly(fd, op, sizeof op)) {
        const usbip::OpHeader header = usbip::DecodeOpHeader(op);
        if (header.version != usbip::VERSION) {
            std::fprintf(stderr, "px-k31a-sim: dropping a connection: version %04x\n",
                         header.version);
        } else if (header.code == usbip::OP_REQ_DEVLIST) {
            const std::vector<std::uint8_t> reply = registry.DevlistReply();
            SendAll(fd, reply.data(), reply.size(), nullptr, 0);
        } else if (header.code == usbip::OP_REQ_IMPORT) {
            ServeImport(fd, registry, stop);
        } else {
            std::fprintf(stderr, "px-k31a-sim: dropping a connection: operation %04x\n",
                         header.code);
        }
    }
    // One operation per connection, as usbipd does; the client sees the end at once.
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace sim
