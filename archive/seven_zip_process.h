#pragma once
// The process object for one 7-Zip child. Where the system allows it, the child ends with
// the tool (a tool killed outright must not leave it writing into the user's folder) and
// inherits no descriptor of the tool's but its standard streams.

#include <QCoreApplication>
#include <QProcess>
#include <cstdint>

#include "platform/child_process.h"

class SevenZipProcess : public QProcess {
  public:
    // What the child makes is its owner's alone (a umask of 077 where the system has one), also
    // when the user's umask would take the owner's own bits.
    void MakeOutputPrivate() { privateOutput = true; }
    // The largest file the child may write (0: no limit of ours).
    void LimitFileSize(std::uint64_t bytes) { fileSizeLimit = bytes; }

  protected:
    // Runs in the child between fork and exec, where the system has that moment.
    void setupChildProcess() override {
        platform::PrepareChildProcess(parentPid, privateOutput, fileSizeLimit);
    }

  private:
    const qint64 parentPid = QCoreApplication::applicationPid();
    bool privateOutput = false;
    std::uint64_t fileSizeLimit = 0;
};
