#include "app/level_corr_reader.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <cinttypes>
#include <cstdio>

#include "archive/zip_tool.h"
#include "memory/memory_format.h"
#include "usb/device_discovery.h"
#include "usb/usb_device.h"

namespace {

const char* const ZIP_NAME = "PX-K31A.zip";
const char* const UNPACKED_NAME = "DoredIrivAdODU8520dE.s2p";
const char* const RESULT_NAME = "PX-K31A.s2p";
const char* const CONFIG_NAME = "config.ini";
constexpr std::int32_t REGION_ARCHIVE = 0;

// Written by every Run: 0 when the open failed, else the devices counted after it. Not 0 also
// means that the connection is to be closed at the end of the run.
std::int64_t deviceCount = 0;

TqUsb::CUsbDevice& Connection() {
    // Lives until process exit, so a later Run in the same process reuses it.
    static TqUsb::CUsbDevice connection;
    return connection;
}

// Unpacks the saved archive and gives its S-parameter file the result's name. Prints one
// "Error: " line for the step that failed.
bool UnpackResult(const QString& currentDir, const QString& zipPath) {
    // The archive is unpacked into the current directory itself; nothing packs the folder.
    CZipTool zipTool(currentDir, currentDir, false, false);
    if (!zipTool.Extract(zipPath, currentDir)) {
        std::printf("Error: Could not unpack %s with 7-Zip.\n", ZIP_NAME);
        return false;
    }
    if (!QFile::exists(UNPACKED_NAME)) {
        std::printf("Error: %s from the device holds no %s.\n", ZIP_NAME, UNPACKED_NAME);
        return false;
    }
    if (!QFile::rename(UNPACKED_NAME, RESULT_NAME)) {
        std::printf("Error: Could not rename %s to %s.\n", UNPACKED_NAME, RESULT_NAME);
        return false;
    }
    return true;
}

bool RunJob(TqUsb::CUsbDevice& connection, const QString& currentDir, const QString& zipPath) {
    for (const char* name : {ZIP_NAME, UNPACKED_NAME, RESULT_NAME, CONFIG_NAME})
        QFile::remove(name);

    bool produced = false;
    TqUsb::CMemoryFormat memoryFormat;
    const std::int32_t saved =
        memoryFormat.SaveToFile(REGION_ARCHIVE, connection, zipPath.toStdU16String());
    if (saved != 0) {
        std::printf("Error: Could not save %s from the device (status %" PRId32 ").\n", ZIP_NAME,
                    saved);
    } else {
        produced = UnpackResult(currentDir, zipPath);
    }

    QFile::remove(ZIP_NAME);
    QFile::remove(CONFIG_NAME);
    return produced;
}

}  // namespace

struct CLevelCorrReader::Private {
    CLevelCorrReader* q;
};

CLevelCorrReader::CLevelCorrReader() : d(new Private{this}) {}

CLevelCorrReader::~CLevelCorrReader() { d->q = nullptr; }

bool CLevelCorrReader::Run() {
    const QString currentDir = QDir::currentPath();
    // The file name is joined with a backslash; the platform layer takes it as a separator.
    const QString zipPath = currentDir + QStringLiteral("\\") + QString::fromLatin1(ZIP_NAME);

    TqUsb::CUsbDevice& connection = Connection();
    bool produced = false;
    if (connection.Open(std::u16string()) != 0) {
        deviceCount = 0;
        std::printf("Error: Device not found.\n");
    } else {
        deviceCount = TqUsb::GetDeviceCount();
        if (deviceCount == 1 && currentDir.isEmpty()) {
            // A folder removed under the running process has no path; the zip path would then
            // name a file in the root folder.
            std::printf("Error: The current folder no longer exists.\n");
        } else if (deviceCount == 1) {
            produced = RunJob(connection, currentDir, zipPath);
        } else if (deviceCount == 0) {
            std::printf("Error: The device was disconnected after it was opened.\n");
        } else {
            std::printf("Error: %" PRId64 " devices are attached; attach exactly one.\n",
                        deviceCount);
        }
    }

    if (deviceCount != 0) connection.Close();
    return produced;
}
