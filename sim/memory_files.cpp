/*
 * Fills the virtual memory from the files named on the command line: first an optional raw
 * whole-memory image, then each region file behind a new header, then the header faults. ReadFile
 * checks that the file exists, is a regular file and fits, all before reading, and it reads at
 * most one byte past the limit. The faults come last, so they change headers whatever wrote them.
 * Every failure leaves a message naming the option and the file.
 */
#include "sim/memory_files.h"

#include <QFile>
#include <QFileInfo>
#include <vector>

namespace sim {
namespace {

namespace dw = wire::device;

// Reads a whole regular file of at most `maxSize` bytes, checked before anything is read.
bool ReadFile(const std::string& path, std::uint64_t maxSize, const std::string& what,
              std::vector<std::uint8_t>* bytes, std::string* error) {
    const QString name = QString::fromStdString(path);
    const QFileInfo info(name);
    if (!info.exists()) {
        *error = what + " " + path + ": no such file";
        return false;
    }
    if (!info.isFile()) {
        *error = what + " " + path + ": not a regular file";
        return false;
    }
    // The size is checked before opening, so an oversized file is refused without reading it.
    if (static_cast<std::uint64_t>(info.size()) > maxSize) {
        *error = what + " " + path + " is " + std::to_string(info.size()) +
                 " bytes; it holds at most " + std::to_string(maxSize);
        return false;
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = what + " " + path + ": " + file.errorString().toStdString();
        return false;
    }
    // Asks for one byte more than allowed, so a file that grew after the size check shows up as
    // too long instead of being cut short.
    const QByteArray data = file.read(static_cast<qint64>(maxSize) + 1);
    if (file.error() != QFileDevice::NoError || static_cast<std::uint64_t>(data.size()) > maxSize) {
        *error = what + " " + path + ": cannot read it whole";
        return false;
    }
    bytes->assign(data.begin(), data.end());
    return true;
}

}  // namespace

bool LoadMemory(const SimOptions& options, MemoryImage* memory, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!options.imageFile.empty()) {
        // The limit equals the image size, so ReadFile refuses a larger image and LoadRaw a
        // smaller one.
        if (!ReadFile(options.imageFile, MemoryImage::SIZE, "--image", &bytes, error)) {
            return false;
        }
        if (!memory->LoadRaw(bytes)) {
            *error = "--image " + options.imageFile + " is " + std::to_string(bytes.size()) +
                     " bytes; a memory image is exactly " + std::to_string(MemoryImage::SIZE);
            return false;
        }
    }
    for (int i = 0; i < MemoryImage::REGION_COUNT; ++i) {
        const std::string& file = options.regionFiles[i];
        if (file.empty()) {
            // An image brings its own headers; otherwise an empty region still carries the value.
            if (options.imageFile.empty()) {
                // The default MemoryImage has empty headers whose second value is 0; rewriting
                // them here is what puts --header-value into regions left without a file.
                memory->StoreRegion(i, {}, options.headerValue);
            }
            continue;
        }
        const std::string what = "--region" + std::to_string(i);
        // The region's own maximum is both the read limit and StoreRegion's limit, so StoreRegion
        // can fail here only for an unknown region.
        if (!ReadFile(file, dw::REGIONS[i].maxDataSize, what, &bytes, error) ||
            !memory->StoreRegion(i, bytes, options.headerValue)) {
            return false;
        }
    }
    // Applied after every region is written, so a header written above cannot undo the fault.
    if (options.badHeaderMagic) {
        memory->CorruptHeaderMagic();
    }
    if (options.oversizeHeader) {
        memory->OversizeHeaders();
    }
    return true;
}

}  // namespace sim
