#pragma once
// Starting the real tool in end-to-end tests, one way for every test: where it runs, with what
// environment and arguments, and through what (a shell for umask and ulimit, setpriv for
// another user, unshare for a file system of its own).
//
//   pxtest::ToolOptions options;
//   options.folder = folder;
//   options.usbipServers = sim.UsbipServers();
//   const pxtest::ToolResult result = pxtest::RunTool(PX_READ_BINARY, options);
//   EXPECT_EQ(result.out, pxtest::SUCCESS_LINE);

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pxtest {

struct ToolOptions {
    QString folder;  // the working folder
    QStringList arguments;
    // USBIP_SERVERS; unset: as the test has it; empty: the variable is removed.
    std::optional<std::string> usbipServers;
    QString path;       // PATH instead of the test's own, when not empty
    QString pathFirst;  // a folder put in front of PATH
    std::vector<std::pair<QString, QString>> environment;  // further variables
    // Shell words run before the tool, which then takes the shell's place ("umask 0777 &&",
    // "cd ... &&"): the tool runs through /bin/sh -c when they are given.
    std::string shellBefore;
    // A program and its words that the tool (or its shell) is handed to: setpriv, unshare.
    std::vector<std::string> through;
    bool ownProcessGroup = false;  // a process group of its own (see stuck_device_test)
    bool forwardStderr = false;    // else stderr is kept, in ToolResult::err
};

struct ToolResult {
    std::string out;
    std::string err;
    int exitCode = -1;
    bool ended = false;  // ended by itself within the bound (not killed, not crashed)
    int signal = 0;      // the signal that ended it within the bound, if one did

    // What a shell's $? says of it: the exit code, or 128 + the signal; -1 when it did not end.
    int ShellStatus() const { return ended ? exitCode : signal != 0 ? 128 + signal : -1; }
};

// A run of the tool, started at once and killed (if it still runs) when the object goes.
class ToolProcess {
  public:
    ToolProcess(const std::string& binary, const ToolOptions& options);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits (bounded) for the end; what it printed and how it ended.
    ToolResult Finish(int timeoutMs = 60000);
    qint64 Pid() const { return process->processId(); }
    QProcess& Process() { return *process; }

  private:
    std::unique_ptr<QProcess> process;
};

// Starts the tool and waits (bounded) for its end.
ToolResult RunTool(const std::string& binary, const ToolOptions& options, int timeoutMs = 60000);

}  // namespace pxtest
