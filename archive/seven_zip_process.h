#pragma once
// The process object for one 7-Zip child on Windows, where handles are not inherited unless asked
// for. (Elsewhere the platform layer's ChildProcess starts the child.)

#include <QProcess>

class SevenZipProcess : public QProcess {};
