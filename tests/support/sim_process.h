#pragma once
// A px-k31a-sim process for integration and end-to-end tests.
//
//   pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", zip});
//   ASSERT_TRUE(sim.Ready()) << sim.Error();
//   setenv("USBIP_SERVERS", sim.UsbipServers().c_str(), 1);
//
// The constructor starts the binary with the given arguments plus
// "--listen unix:<fresh temporary folder>/sim.sock" and waits (bounded) for its ready line.
// The destructor stops it with SIGTERM, kills it if it does not exit in time, reaps it, and
// removes the folder. The simulator's stderr goes to the test's stderr.

#include <QProcess>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pxtest {

class SimProcess {
  public:
    static constexpr int READY_TIMEOUT_MS = 10000;
    static constexpr int STOP_TIMEOUT_MS = 5000;

    SimProcess(const std::string& binary, const std::vector<std::string>& arguments);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once the ready line was read; otherwise Error() says what went wrong.
    bool Ready() const { return ready; }
    const std::string& Error() const { return error; }

    // The whole ready line, without its line feed.
    const std::string& ReadyLine() const { return readyLine; }
    // The value for USBIP_SERVERS: "unix:/tmp/.../sim.sock".
    const std::string& UsbipServers() const { return address; }
    const std::string& SocketPath() const { return socketPath; }
    // "1-1", "1-2", ... as the ready line lists them.
    const std::vector<std::string>& BusIds() const { return busIds; }
    qint64 Pid() const;

    // Sends SIGTERM and waits; the exit code, or -1 when the process did not exit by itself
    // (killed after the time limit, crashed) or was not running.
    int Stop();
    // SIGKILL and reap at once: the device vanishes as if its cable were pulled.
    void Kill();
    // Lets every user of this machine reach the socket (its folder is the test's own), for runs
    // of the tool as another user. False when that could not be done.
    bool OpenToAllUsers() const;
    // Whatever the process wrote to stdout after its ready line (it should write nothing).
    std::string ExtraStdout();

  private:
    void WaitForReadyLine();

    TempDir dir;
    std::unique_ptr<QProcess> process;
    bool ready = false;
    bool reaped = false;
    std::string error;
    std::string readyLine;
    std::string address;
    std::string socketPath;
    std::vector<std::string> busIds;
};

// The path of the device with bus id `busid` that the USB/IP server `server` ("unix:/tmp/x.sock",
// "127.0.0.1:3240") exports, as --list prints it.
std::string UsbipDevicePath(const std::string& server, const std::string& busid);

}  // namespace pxtest
