/*
 * Starts the simulator binary with a Unix socket in a fresh temporary folder, reads the first line
 * it writes to stdout to learn its address and bus ids, and stops or kills it on request or on
 * destruction. The constructor leaves either ready set or error filled in. The reaped flag marks a
 * process that needs no further waiting, so that Stop, Kill and the destructor act on it at most
 * once between them. UsbipDevicePath builds a device path from a server and a bus id, escaping
 * both.
 */
#include "tests/support/sim_process.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QDir>
#include <cstdio>
#include <sstream>

#include "tests/support/time_slack.h"

namespace pxtest {
namespace {

// The ready line must start with this text; sizeof minus one is its length without the terminating
// NUL.
const char READY_PREFIX[] = "px-k31a-sim ready on ";

// "1-1,1-2" gives two parts, empty text gives none, and a trailing comma adds no empty part.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

SimProcess::SimProcess(const std::string& binary, const std::vector<std::string>& arguments)
    : dir(QDir::tempPath() + "/px-sim-XXXXXX"), process(std::make_unique<QProcess>()) {
    if (!dir.Made()) {
        error = "cannot create a temporary folder: " + dir.Error();
        return;
    }
    socketPath = dir.QChild("sim.sock").toStdString();
    QStringList args;
    for (const std::string& a : arguments) {
        args << QString::fromStdString(a);
    }
    // Each simulator listens in its own folder, so simulators running side by side never share a
    // socket path.
    args << "--listen" << QString::fromStdString("unix:" + socketPath);
    process->setProgram(QString::fromStdString(binary));
    process->setArguments(args);
    // stderr goes straight to the test's stderr, which leaves stdout for the ready line alone.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QIODevice::ReadOnly);
    if (!process->waitForStarted(WithSlackMs(READY_TIMEOUT_MS))) {
        error = "cannot start " + binary + ": " + process->errorString().toStdString();
        // A process that never started has nothing to wait for, so later Stop and Kill calls
        // return at once.
        reaped = true;
        return;
    }
    WaitForReadyLine();
}

void SimProcess::WaitForReadyLine() {
    // One deadline covers every wait, so a line that arrives in pieces still gives up within the
    // limit.
    QDeadlineTimer deadline(WithSlackMs(READY_TIMEOUT_MS));
    while (!process->canReadLine()) {
        if (process->state() != QProcess::Running || deadline.hasExpired()) {
            break;
        }
        // A wake-up may bring only part of a line; the loop checks again for a whole line.
        process->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
    if (!process->canReadLine()) {
        // Tells a simulator that is still silent apart from one that exited early.
        const bool running = process->state() == QProcess::Running;
        error = running ? "px-k31a-sim printed no ready line in time"
                        : "px-k31a-sim exited with code " + std::to_string(process->exitCode()) +
                              " before it was ready";
        return;
    }
    std::string line = process->readLine().toStdString();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    readyLine = line;
    const std::string devicesWord = " devices ";
    const std::size_t devicesAt = line.find(devicesWord);
    if (line.compare(0, sizeof READY_PREFIX - 1, READY_PREFIX) != 0 ||
        devicesAt == std::string::npos) {
        error = "unexpected first line from px-k31a-sim: " + line;
        return;
    }
    // With "px-k31a-sim ready on unix:/tmp/a.sock devices 1-1,1-2", the address is
    // "unix:/tmp/a.sock" and the bus ids are "1-1" and "1-2".
    address = line.substr(sizeof READY_PREFIX - 1, devicesAt - (sizeof READY_PREFIX - 1));
    busIds = SplitCommas(line.substr(devicesAt + devicesWord.size()));
    ready = true;
}

SimProcess::~SimProcess() { Stop(); }

qint64 SimProcess::Pid() const { return process->processId(); }

int SimProcess::Stop() {
    if (reaped) {
        return -1;
    }
    // Set before waiting, so a later Stop, Kill or the destructor does nothing even when this call
    // ends in a kill.
    reaped = true;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(WithSlackMs(STOP_TIMEOUT_MS))) {
            process->kill();
            process->waitForFinished(WithSlackMs(STOP_TIMEOUT_MS));
            return -1;
        }
    }
    // A crash gives -1, as does a process that had to be killed.
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

void SimProcess::Kill() {
    if (reaped) {
        return;
    }
    reaped = true;
    process->kill();
    process->waitForFinished(WithSlackMs(STOP_TIMEOUT_MS));
}

std::string SimProcess::ExtraStdout() {
    // A zero timeout collects only what has already arrived and never blocks.
    process->waitForReadyRead(0);
    return process->readAllStandardOutput().toStdString();
}

}  // namespace pxtest

namespace pxtest {

bool SimProcess::OpenToAllUsers() const {
    // Mode 0755 lets other users pass through the folder, and 0777 lets them connect to the
    // socket. The socket is left alone when the folder's chmod fails.
    return ::chmod(dir.Path().c_str(), 0755) == 0 && ::chmod(socketPath.c_str(), 0777) == 0;
}

namespace {

// A server or bus id as a path's instance part writes it: [a-z0-9.-] kept, every other byte as
// "_xx".
std::string Escaped(const std::string& text) {
    std::string out;
    // "unix:/tmp/x.sock" becomes "unix_3a_2ftmp_2fx.sock". Capital letters are escaped as well.
    // The four-byte buffer holds '_', two hex digits and the NUL.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::string UsbipDevicePath(const std::string& server, const std::string& busid) {
    // Escaping keeps '&' and '#' out of the server and bus id parts, because those characters
    // separate the parts of the path.
    return "\\\\?\\usb#vid_1d7c&pid_02b4#usbip&" + Escaped(server) + "&" + Escaped(busid) +
           "#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";
}

}  // namespace pxtest
