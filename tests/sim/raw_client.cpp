/*
 * Implements a test-side USB/IP client that speaks raw bytes to the simulator over a Unix or IPv4
 * stream socket. The constructor connects, and a failed connect leaves `fd` invalid. Import then
 * reads the device record and sets `devid`, which every later submit stamps into its header;
 * without an Import, the default or SetDevnum supplies it. Every read waits in poll for at most
 * RECEIVE_TIMEOUT_MS at a time, so a silent server fails the test instead of hanging it. Requests
 * are built with the wire::usbip encoders and written whole through sim::SendAll.
 */
#include "tests/sim/raw_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>

#include "sim/socket_io.h"

namespace pxtest {

// Each failure path returns early without touching `fd`, so Connected() reports false. Only a
// socket whose connect succeeded is moved into the member.
RawClient::RawClient(const std::string& address) {
    const std::string prefix = "unix:";
    if (address.compare(0, prefix.size(), prefix) == 0) {
        const std::string path = address.substr(prefix.size());
        sockaddr_un sa{};
        // `sa` is value-initialized, so refusing paths of sizeof sun_path bytes or more keeps at
        // least one zero byte after the copied path to end it.
        if (path.size() >= sizeof sa.sun_path) {
            return;
        }
        sa.sun_family = AF_UNIX;
        ::memcpy(sa.sun_path, path.data(), path.size());
        // The UniqueFd closes the descriptor on return if connect fails, so no socket leaks on the
        // failure path.
        sim::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket.Valid() &&
            ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            fd = std::move(socket);
        }
        return;
    }
    // "127.0.0.1:PORT"
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    // inet_pton accepts only a dotted IPv4 literal, so a host name such as "localhost" leaves the
    // client unconnected.
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
        return;
    }
    sim::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Valid() &&
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        fd = std::move(socket);
    }
}

bool RawClient::Send(const std::vector<std::uint8_t>& bytes) {
    return sim::SendAll(fd.Get(), bytes.data(), bytes.size(), nullptr, 0);
}

bool RawClient::Receive(std::vector<std::uint8_t>* bytes, std::size_t length) {
    // The vector is sized up front so recv writes in place. After a time-out it keeps its full
    // length, zero past `got`; after end or error it is cut to the bytes that arrived.
    bytes->assign(length, 0);
    std::size_t got = 0;
    while (got < length) {
        pollfd p{fd.Get(), POLLIN, 0};
        // Every wait has its own RECEIVE_TIMEOUT_MS, so a reply trickling in slowly can take
        // longer than that in total. A poll time-out (0) and a poll error (-1) both fail.
        if (::poll(&p, 1, RECEIVE_TIMEOUT_MS) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd.Get(), bytes->data() + got, length - got, 0);
        // A zero return means the server closed the stream.
        if (n <= 0) {
            bytes->resize(got);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::Silent(int ms) {
    // A close also makes the socket readable, so a closed connection does not count as silent;
    // only a poll time-out (0) does.
    pollfd p{fd.Get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

// Incoming data is read and thrown away until the stream ends. A reset connection also counts as
// closed. The overall deadline stops the loop when a server keeps sending without ever closing.
bool RawClient::ClosedByServer() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RECEIVE_TIMEOUT_MS);
    std::uint8_t sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, RECEIVE_TIMEOUT_MS) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd.Get(), sink, sizeof sink, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET;
        }
    }
    return false;
}

// The server ends a devlist reply by closing, so bytes are gathered until recv returns 0. On a
// time-out or error the result is false, and `reply` keeps whatever had arrived.
bool RawClient::Devlist(std::vector<std::uint8_t>* reply) {
    std::vector<std::uint8_t> request(usbip::OP_HEADER_SIZE);
    usbip::EncodeOpHeader({usbip::VERSION, usbip::OP_REQ_DEVLIST, 0}, request.data());
    if (!Send(request)) {
        return false;
    }
    reply->clear();
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, RECEIVE_TIMEOUT_MS) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        reply->insert(reply->end(), buffer, buffer + n);
    }
}

// A transport failure, a wrong version or a wrong reply code gives ST_ERROR; any other non-OK
// status from the server is passed through. On ST_OK the device record must echo `busid`, and its
// busnum and devnum become the `devid` used by every later submit.
std::uint32_t RawClient::Import(const std::string& busid) {
    std::vector<std::uint8_t> request(usbip::IMPORT_REQUEST_SIZE);
    usbip::EncodeImportRequest(busid, request.data());
    std::vector<std::uint8_t> header;
    if (!Send(request) || !Receive(&header, usbip::OP_HEADER_SIZE)) {
        return usbip::ST_ERROR;
    }
    const usbip::OpHeader h = usbip::DecodeOpHeader(header.data());
    if (h.version != usbip::VERSION || h.code != usbip::OP_REP_IMPORT) {
        return usbip::ST_ERROR;
    }
    if (h.status != usbip::ST_OK) {
        return h.status;
    }
    std::vector<std::uint8_t> record;
    if (!Receive(&record, usbip::DEVICE_RECORD_SIZE)) {
        return usbip::ST_ERROR;
    }
    const usbip::DeviceRecord r = usbip::DecodeDeviceRecord(record.data());
    if (r.busid != busid) {
        return usbip::ST_ERROR;
    }
    devid = usbip::MakeDevid(r.busnum, r.devnum);
    return usbip::ST_OK;
}

bool RawClient::SubmitControl(std::uint32_t seqnum, const usbip::SetupPacket& setup,
                              std::int32_t bufferLength) {
    usbip::CmdSubmit c;
    // Control transfers use endpoint 0, and the direction follows the setup packet's IN bit.
    c.basic = {usbip::CMD_SUBMIT, seqnum, devid, setup.IsIn() ? usbip::DIR_IN : usbip::DIR_OUT, 0};
    c.transferFlags = setup.IsIn() ? usbip::URB_DIR_IN : 0;
    // A negative `bufferLength` means wLength. For example, GetDeviceDescriptor(18) with 10 gives
    // a buffer of 10, and the server caps its answer at that.
    c.transferBufferLength = bufferLength >= 0 ? bufferLength : setup.wLength;
    c.setup = usbip::EncodeSetup(setup);
    std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE);
    usbip::EncodeCmdSubmit(c, bytes.data());
    // An OUT control transfer carries its buffer after the header, here zero-filled by resize; an
    // IN transfer sends only the header.
    if (!setup.IsIn()) {
        bytes.resize(bytes.size() + static_cast<std::size_t>(c.transferBufferLength));
    }
    return Send(bytes);
}

bool RawClient::SubmitBulkOut(std::uint32_t seqnum, const std::vector<std::uint8_t>& data) {
    usbip::CmdSubmit c;
    // Bulk OUT goes to endpoint 2 with the payload appended right after the header.
    c.basic = {usbip::CMD_SUBMIT, seqnum, devid, usbip::DIR_OUT, 2};
    c.transferBufferLength = static_cast<std::int32_t>(data.size());
    std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE + data.size());
    usbip::EncodeCmdSubmit(c, bytes.data());
    std::copy(data.begin(), data.end(), bytes.begin() + usbip::URB_HEADER_SIZE);
    return Send(bytes);
}

bool RawClient::SubmitBulkIn(std::uint32_t seqnum, std::int32_t length) {
    usbip::CmdSubmit c;
    // Bulk IN goes to endpoint 1 with only a header, and the length is the most the host will
    // accept.
    c.basic = {usbip::CMD_SUBMIT, seqnum, devid, usbip::DIR_IN, 1};
    c.transferFlags = usbip::URB_DIR_IN;
    c.transferBufferLength = length;
    std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE);
    usbip::EncodeCmdSubmit(c, bytes.data());
    return Send(bytes);
}

bool RawClient::SubmitUnlink(std::uint32_t seqnum, std::uint32_t target) {
    usbip::CmdUnlink c;
    // The unlink has its own seqnum; `target` names the request to cancel.
    c.basic = {usbip::CMD_UNLINK, seqnum, devid, usbip::DIR_OUT, 0};
    c.unlinkSeqnum = target;
    std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE);
    usbip::EncodeCmdUnlink(c, bytes.data());
    return Send(bytes);
}

// Each header is decoded as a RetSubmit, whatever its command. The payload is read only for a
// RET_SUBMIT with `inData` and a positive actualLength. If `inData` is wrong, payload bytes are
// taken as the next header, or a header as payload.
bool RawClient::ReadReply(Reply* reply, bool inData) {
    std::vector<std::uint8_t> header;
    if (!Receive(&header, usbip::URB_HEADER_SIZE)) {
        return false;
    }
    const usbip::RetSubmit r = usbip::DecodeRetSubmit(header.data());
    reply->command = r.basic.command;
    reply->seqnum = r.basic.seqnum;
    reply->status = r.status;
    reply->actualLength = r.actualLength;
    reply->data.clear();
    if (r.basic.command == usbip::RET_SUBMIT && inData && r.actualLength > 0) {
        return Receive(&reply->data, static_cast<std::size_t>(r.actualLength));
    }
    return true;
}

// Each field becomes four bytes, lowest first. For example, Command({2, 0}) gives 02 00 00 00 00
// 00 00 00.
std::vector<std::uint8_t> Command(std::initializer_list<std::uint32_t> fields) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t f : fields) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
        }
    }
    return bytes;
}

}  // namespace pxtest
