#pragma once
// The process object for one 7-Zip child. Where the system allows it, the child ends with
// the tool: a tool killed outright must not leave it writing into the user's folder.

#include <QCoreApplication>
#include <QProcess>

class SevenZipProcess : public QProcess {
  protected:
    // Runs in the child between fork and exec.
    void setupChildProcess() override;

  private:
    const qint64 parentPid = QCoreApplication::applicationPid();
};
