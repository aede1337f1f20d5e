#include "tests/support/sim_process.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QDir>
#include <sstream>

namespace pxtest {
namespace {

const char READY_PREFIX[] = "px-k31a-sim ready on ";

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
    : dir_(QDir::tempPath() + "/px-sim-XXXXXX"), process_(std::make_unique<QProcess>()) {
    if (!dir_.Made()) {
        error_ = "cannot create a temporary folder: " + dir_.Error();
        return;
    }
    socketPath_ = dir_.QChild("sim.sock").toStdString();
    QStringList args;
    for (const std::string& a : arguments) {
        args << QString::fromStdString(a);
    }
    args << "--listen" << QString::fromStdString("unix:" + socketPath_);
    process_->setProgram(QString::fromStdString(binary));
    process_->setArguments(args);
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(QIODevice::ReadOnly);
    if (!process_->waitForStarted(READY_TIMEOUT_MS)) {
        error_ = "cannot start " + binary + ": " + process_->errorString().toStdString();
        reaped_ = true;
        return;
    }
    WaitForReadyLine();
}

void SimProcess::WaitForReadyLine() {
    QDeadlineTimer deadline(READY_TIMEOUT_MS);
    while (!process_->canReadLine()) {
        if (process_->state() != QProcess::Running || deadline.hasExpired()) {
            break;
        }
        process_->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
    if (!process_->canReadLine()) {
        const bool running = process_->state() == QProcess::Running;
        error_ = running ? "px-k31a-sim printed no ready line in time"
                         : "px-k31a-sim exited with code " + std::to_string(process_->exitCode()) +
                               " before it was ready";
        return;
    }
    std::string line = process_->readLine().toStdString();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    readyLine_ = line;
    const std::string devicesWord = " devices ";
    const std::size_t devicesAt = line.find(devicesWord);
    if (line.compare(0, sizeof READY_PREFIX - 1, READY_PREFIX) != 0 ||
        devicesAt == std::string::npos) {
        error_ = "unexpected first line from px-k31a-sim: " + line;
        return;
    }
    address_ = line.substr(sizeof READY_PREFIX - 1, devicesAt - (sizeof READY_PREFIX - 1));
    busIds_ = SplitCommas(line.substr(devicesAt + devicesWord.size()));
    ready_ = true;
}

SimProcess::~SimProcess() { Stop(); }

qint64 SimProcess::Pid() const { return process_->processId(); }

int SimProcess::Stop() {
    if (reaped_) {
        return -1;
    }
    reaped_ = true;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(STOP_TIMEOUT_MS)) {
            process_->kill();
            process_->waitForFinished(STOP_TIMEOUT_MS);
            return -1;
        }
    }
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

void SimProcess::Kill() {
    if (reaped_) {
        return;
    }
    reaped_ = true;
    process_->kill();
    process_->waitForFinished(STOP_TIMEOUT_MS);
}

std::string SimProcess::ExtraStdout() {
    process_->waitForReadyRead(0);
    return process_->readAllStandardOutput().toStdString();
}

}  // namespace pxtest

namespace pxtest {

bool SimProcess::OpenToAllUsers() const {
    return ::chmod(dir_.Path().c_str(), 0755) == 0 && ::chmod(socketPath_.c_str(), 0777) == 0;
}

}  // namespace pxtest
