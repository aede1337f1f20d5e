#pragma once
// A USB/IP server on a fresh Unix socket whose connections follow the test's script: the
// n-th accepted connection runs the n-th handler on the server thread. Every wait of the
// server side is bounded, so a client that misbehaves fails the test instead of hanging it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/linux/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "wire/usbip_codec.h"

namespace pxtest {

namespace usbip = wire::usbip;

// The server's end of one connection.
class Peer {
  public:
    explicit Peer(int socket) : fd(socket) {}
    int Fd() const { return fd; }

    // Exactly `length` bytes within a few seconds; false on close or time-out.
    bool Read(void* data, std::size_t length);
    // Writes `chunk` bytes per call (to feed the client in pieces); false on error.
    bool Write(const void* data, std::size_t length, std::size_t chunk = 0);
    bool Write(const std::vector<std::uint8_t>& bytes, std::size_t chunk = 0) {
        return Write(bytes.data(), bytes.size(), chunk);
    }
    // True when the client closed its end within a few seconds.
    bool WaitForClose();

    // OP phase.
    bool ReadOpRequest(std::uint16_t* code, std::string* busid);
    bool AnswerDevlist(const std::vector<std::uint8_t>& reply) { return Write(reply); }
    bool AnswerImport(const std::string& busid, std::uint32_t status = usbip::ST_OK);

    // URB phase. ReadCommand reads one CMD_SUBMIT (with its OUT payload) or CMD_UNLINK.
    struct Command {
        usbip::CmdSubmit submit;
        usbip::CmdUnlink unlink;  // valid when submit.basic.command == CMD_UNLINK
        std::vector<std::uint8_t> out;
    };
    bool ReadCommand(Command* command);
    bool SendRetSubmit(std::uint32_t seqnum, std::int32_t status,
                       const std::vector<std::uint8_t>& payload, std::size_t chunk = 0);
    bool SendRetUnlink(std::uint32_t seqnum, std::int32_t status);
    // Reads the SET_CONFIGURATION that follows every import and answers it.
    bool AcceptConfiguration();

  private:
    int fd;
};

class ScriptedServer {
  public:
    using Handler = std::function<void(Peer&)>;

    enum class Transport { Unix, Tcp };

    // Tcp listens on a free port of 127.0.0.1.
    explicit ScriptedServer(std::vector<Handler> handlers, Transport transport = Transport::Unix);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // The USBIP_SERVERS entry for this server: "unix:<path>" or "127.0.0.1:<port>".
    std::string Address() const { return address; }
    int ConnectionsAccepted() const { return accepted.load(); }
    // Waits (bounded) until every handler has run; false if some connection never came.
    bool WaitUntilDone();

  private:
    void Serve();

    std::optional<TempDir> dir;  // the Unix socket's
    std::string address;
    platform::UniqueFd listener;
    platform::UniqueFd stopRead;
    platform::UniqueFd stopWrite;
    std::vector<Handler> handlers;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::thread thread;
};

// Building the OP replies.
struct ListedDevice {
    std::string busid;
    std::uint16_t vendorId = 0x1d7c;
    std::uint16_t productId = 0x02b4;
    std::vector<std::uint8_t> interfaceClasses{0xFF};
    std::uint8_t deviceClass = 0;
};
std::vector<std::uint8_t> DevlistReply(const std::vector<ListedDevice>& devices);

// Sets an environment variable for the lifetime of the object (or unsets it for nullptr).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name;
    bool had = false;
    std::string old;
};

}  // namespace pxtest
