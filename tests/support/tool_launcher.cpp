/*
 * Starts the tool under QProcess as ToolOptions describe, and collects how it ended. The
 * constructor starts from the test's own environment and then builds the command: the `through`
 * words come first, then /bin/sh -c with the shell words when they are given, then the binary and
 * its arguments. The first of these words becomes the program. Finish waits for the end, kills the
 * tool when the bound runs out, and fills a ToolResult. The destructor kills a run that is still
 * going.
 */
#include "tests/support/tool_launcher.h"

#include <unistd.h>

namespace pxtest {
namespace {

// A child in a process group of its own.
class OwnGroupProcess : public QProcess {
  protected:
    // This runs in the child between fork and exec, so the tool and whatever it starts form one
    // group that can be signalled as a whole.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

}  // namespace

ToolProcess::ToolProcess(const std::string& binary, const ToolOptions& options)
    : process(options.ownProcessGroup ? std::make_unique<OwnGroupProcess>()
                                      : std::make_unique<QProcess>()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (options.usbipServers) {
        env.remove("USBIP_SERVERS");
        if (!options.usbipServers->empty())
            env.insert("USBIP_SERVERS", QString::fromStdString(*options.usbipServers));
    }
    if (!options.path.isEmpty()) env.insert("PATH", options.path);
    // This is applied after `path`, so setting both gives pathFirst followed by the replacement
    // PATH.
    if (!options.pathFirst.isEmpty())
        env.insert("PATH", options.pathFirst + ":" + env.value("PATH"));
    for (const auto& [name, value] : options.environment) env.insert(name, value);
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(options.folder);
    process->setProcessChannelMode(options.forwardStderr ? QProcess::ForwardedErrorChannel
                                                         : QProcess::SeparateChannels);

    QStringList words;
    for (const std::string& word : options.through) words << QString::fromStdString(word);
    if (!options.shellBefore.empty()) {
        words << "/bin/sh"
              << "-c" << QString::fromStdString(options.shellBefore + " exec \"$0\" \"$@\"");
    }
    words << QString::fromStdString(binary) << options.arguments;
    const QString program = words.takeFirst();
    process->start(program, words, QIODevice::ReadOnly);
}

ToolProcess::~ToolProcess() {
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
}

ToolResult ToolProcess::Finish(int timeoutMs) {
    ToolResult result;
    const bool finished = process->waitForFinished(timeoutMs);
    if (!finished) {
        process->kill();
        process->waitForFinished();
    }
    result.out = process->readAllStandardOutput().toStdString();
    result.err = process->readAllStandardError().toStdString();
    result.ended = finished && process->exitStatus() == QProcess::NormalExit;
    result.exitCode = result.ended ? process->exitCode() : -1;
    // Qt gives the signal's number as the exit code of a process that a signal ended.
    if (finished && process->exitStatus() == QProcess::CrashExit)
        result.signal = process->exitCode();
    return result;
}

ToolResult RunTool(const std::string& binary, const ToolOptions& options, int timeoutMs) {
    ToolProcess tool(binary, options);
    return tool.Finish(timeoutMs);
}

}  // namespace pxtest
