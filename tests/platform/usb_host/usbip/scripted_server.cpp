/*
 * Plays the server side of USB/IP tests on its own thread. The constructor binds a listener,
 * either on loopback TCP at a port the kernel picks or on a Unix socket inside a fresh temporary
 * folder. It then opens a stop pipe and starts Serve, which accepts one connection per handler in
 * script order and runs that handler on a Peer over it. Peer moves whole messages with waits of a
 * few seconds and encodes replies through the wire codec.
 */
#include "tests/platform/usb_host/usbip/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace pxtest {
namespace {

// Applied afresh before each recv, so it bounds silence, not a whole message.
constexpr int PEER_WAIT_MS = 5000;
constexpr int ACCEPT_WAIT_MS = 10000;

// True only when poll reports the socket ready, which includes a closed or failed peer so the
// following recv sees it; a time-out or poll error gives false, and EINTR retries with the full
// timeout.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

bool Peer::Read(void* data, std::size_t length) {
    auto* cursor = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        if (!WaitReadable(fd, PEER_WAIT_MS)) return false;
        ssize_t got = recv(fd, cursor, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        cursor += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool Peer::Write(const void* data, std::size_t length, std::size_t chunk) {
    auto* cursor = static_cast<const std::uint8_t*>(data);
    // A chunk of zero sends everything in one call; for 10 bytes with chunk 3, send is called with
    // 3, 3, 3 and 1 bytes, and a short send only shifts the next step.
    if (chunk == 0) chunk = length;
    while (length > 0) {
        std::size_t step = length < chunk ? length : chunk;
        ssize_t sent = send(fd, cursor, step, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        cursor += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Discards whatever the client still sends until it closes; an orderly end or a reset counts as
// closed, while five seconds of silence or any other receive error gives false.
bool Peer::WaitForClose() {
    std::uint8_t byte;
    for (;;) {
        if (!WaitReadable(fd, PEER_WAIT_MS)) return false;
        ssize_t got = recv(fd, &byte, 1, 0);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR) return errno == ECONNRESET;
    }
}

bool Peer::ReadOpRequest(std::uint16_t* code, std::string* busid) {
    std::uint8_t header[usbip::OP_HEADER_SIZE];
    if (!Read(header, sizeof header)) return false;
    const usbip::OpHeader op = usbip::DecodeOpHeader(header);
    *code = op.code;
    if (op.version != usbip::VERSION) return false;
    if (op.code != usbip::OP_REQ_IMPORT) return true;
    std::uint8_t field[usbip::BUSID_SIZE];
    if (!Read(field, sizeof field)) return false;
    *busid = usbip::DecodeImportBusid(field);
    return true;
}

bool Peer::AnswerImport(const std::string& busid, std::uint32_t status) {
    std::vector<std::uint8_t> reply(usbip::IMPORT_REPLY_SIZE);
    usbip::EncodeOpHeader(usbip::OpHeader{usbip::VERSION, usbip::OP_REP_IMPORT, status},
                          reply.data());
    if (status != usbip::ST_OK) return Write(reply.data(), usbip::OP_HEADER_SIZE);
    usbip::DeviceRecord record;
    record.path = "/sys/devices/scripted";
    // The busid echoes the caller's string, so a handler can answer for another device than was
    // asked; busnum 1 and devnum 2 give the DEVID the client tests expect.
    record.busid = busid;
    record.busnum = 1;
    record.devnum = 2;
    record.idVendor = 0x1d7c;
    record.idProduct = 0x02b4;
    record.bConfigurationValue = 1;
    record.bNumConfigurations = 1;
    record.bNumInterfaces = 1;
    usbip::EncodeDeviceRecord(record, reply.data() + usbip::OP_HEADER_SIZE);
    return Write(reply);
}

bool Peer::ReadCommand(Command* command) {
    std::uint8_t header[usbip::URB_HEADER_SIZE];
    if (!Read(header, sizeof header)) return false;
    // Both decodings read the same header; which one means anything depends on basic.command, so
    // the caller checks that first.
    command->submit = usbip::DecodeCmdSubmit(header);
    command->unlink = usbip::DecodeCmdUnlink(header);
    command->out.clear();
    const auto& submit = command->submit;
    // Only a CMD_SUBMIT going OUT with a positive length has payload after the header; out stays
    // empty otherwise.
    if (submit.basic.command == usbip::CMD_SUBMIT && submit.basic.direction == usbip::DIR_OUT &&
        submit.transferBufferLength > 0) {
        command->out.resize(static_cast<std::size_t>(submit.transferBufferLength));
        return Read(command->out.data(), command->out.size());
    }
    return true;
}

bool Peer::SendRetSubmit(std::uint32_t seqnum, std::int32_t status,
                         const std::vector<std::uint8_t>& payload, std::size_t chunk) {
    usbip::RetSubmit reply;
    reply.basic.seqnum = seqnum;
    reply.status = status;
    // Header and payload go out as one buffer, so a chunked write can split inside either.
    reply.actualLength = static_cast<std::int32_t>(payload.size());
    std::vector<std::uint8_t> message(usbip::URB_HEADER_SIZE);
    usbip::EncodeRetSubmit(reply, message.data());
    message.insert(message.end(), payload.begin(), payload.end());
    return Write(message, chunk);
}

bool Peer::SendRetUnlink(std::uint32_t seqnum, std::int32_t status) {
    usbip::RetUnlink reply;
    reply.basic.seqnum = seqnum;
    reply.status = status;
    std::uint8_t message[usbip::URB_HEADER_SIZE];
    usbip::EncodeRetUnlink(reply, message);
    return Write(message, sizeof message);
}

bool Peer::AcceptConfiguration() {
    Command command;
    if (!ReadCommand(&command)) return false;
    const usbip::SetupPacket setup = usbip::DecodeSetup(command.submit.setup);
    // Anything but a CMD_SUBMIT on endpoint 0 carrying SET_CONFIGURATION to value 1 gets no answer
    // and false.
    if (command.submit.basic.command != usbip::CMD_SUBMIT || command.submit.basic.ep != 0 ||
        setup.bmRequestType != 0x00 || setup.bRequest != 0x09 || setup.wValue != 1)
        return false;
    return SendRetSubmit(command.submit.basic.seqnum, usbip::STATUS_OK, {});
}

ScriptedServer::ScriptedServer(std::vector<Handler> script, Transport transport)
    : handlers(std::move(script)) {
    if (transport == Transport::Tcp) {
        listener = platform::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
            getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0)
            return;
        address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    } else {
        dir.emplace(QDir::tempPath() + "/px-usbip-test-XXXXXX");
        if (!dir->Made()) return;
        const std::string path = dir->Child("server.sock").string();
        listener = platform::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un bound{};
        bound.sun_family = AF_UNIX;
        std::strncpy(bound.sun_path, path.c_str(), sizeof bound.sun_path - 1);
        if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return;
        address = "unix:" + path;
    }
    if (listen(listener.Get(), 8) != 0) return;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    stopRead = platform::UniqueFd(pipeEnds[0]);
    stopWrite = platform::UniqueFd(pipeEnds[1]);
    thread = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
    if (stopWrite.Valid()) {
        const char stop = 's';
        // The byte makes the stop end readable, but Serve sees it only while waiting to accept, so
        // a running handler is still joined to its end.
        [[maybe_unused]] ssize_t ignored = write(stopWrite.Get(), &stop, 1);
    }
    if (thread.joinable()) thread.join();
}

void ScriptedServer::Serve() {
    for (Handler& handler : handlers) {
        pollfd entries[2] = {{listener.Get(), POLLIN, 0}, {stopRead.Get(), POLLIN, 0}};
        int ready = poll(entries, 2, ACCEPT_WAIT_MS);
        // A time-out, a poll error or a stop request ends the script with done still false; the
        // remaining handlers never run.
        if (ready <= 0 || (entries[1].revents & POLLIN)) return;
        platform::UniqueFd connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.Valid()) return;
        ++accepted;
        // Peer does not own the descriptor: connection closes it once the handler returns, so a
        // handler that needs the socket longer must dup it.
        Peer peer(connection.Get());
        handler(peer);
    }
    done = true;
}

bool ScriptedServer::WaitUntilDone() {
    // Bounded by Serve's own waits: at most ten seconds per missing connection, plus whatever the
    // handlers take.
    if (thread.joinable()) thread.join();
    return done.load();
}

std::vector<std::uint8_t> DevlistReply(const std::vector<ListedDevice>& devices) {
    // Layout: OP header and device count, then per device one device record followed by one
    // interface record per class; devices with one and two classes give two device records and
    // three interface records after the count.
    std::vector<std::uint8_t> reply(usbip::OP_HEADER_SIZE + usbip::DEVLIST_COUNT_SIZE);
    usbip::EncodeOpHeader(usbip::OpHeader{usbip::VERSION, usbip::OP_REP_DEVLIST, usbip::ST_OK},
                          reply.data());
    usbip::EncodeDevlistCount(static_cast<std::uint32_t>(devices.size()),
                              reply.data() + usbip::OP_HEADER_SIZE);
    std::uint32_t devnum = 1;
    for (const ListedDevice& device : devices) {
        usbip::DeviceRecord record;
        record.busid = device.busid;
        record.busnum = 1;
        record.devnum = devnum++;
        record.idVendor = device.vendorId;
        record.idProduct = device.productId;
        record.bDeviceClass = device.deviceClass;
        record.bNumInterfaces = static_cast<std::uint8_t>(device.interfaceClasses.size());
        std::size_t at = reply.size();
        reply.resize(at + usbip::DEVICE_RECORD_SIZE);
        usbip::EncodeDeviceRecord(record, reply.data() + at);
        for (std::uint8_t interfaceClass : device.interfaceClasses) {
            at = reply.size();
            reply.resize(at + usbip::INTERFACE_RECORD_SIZE);
            usbip::EncodeInterfaceRecord(usbip::InterfaceRecord{interfaceClass, 0, 0},
                                         reply.data() + at);
        }
    }
    return reply;
}

ScopedEnv::ScopedEnv(const char* variable, const char* value) : name(variable) {
    // Whether the variable was set is recorded apart from its old value, so the destructor can
    // tell a variable to restore from one to remove.
    if (const char* before = std::getenv(variable)) {
        had = true;
        old = before;
    }
    if (value)
        setenv(variable, value, 1);
    else
        unsetenv(variable);
}

ScopedEnv::~ScopedEnv() {
    if (had)
        setenv(name.c_str(), old.c_str(), 1);
    else
        unsetenv(name.c_str());
}

}  // namespace pxtest
