#include "memory/memory_format.h"

#include <array>
#include <iterator>

#include "platform/base/diagnostics.h"
#include "platform/console.h"
#include "platform/handle_owners.h"
#include "platform/kernel32.h"
#include "platform/services/native_path.h"
#include "usb/usb_device.h"
#include "wire/byte_order.h"
#include "wire/device_protocol.h"

namespace TqUsb {
namespace {

struct RegionLayout {
    std::uint32_t headerAddress;
    std::uint32_t dataAddress;
    std::uint32_t maxDataSize;
};

// An unknown type still gets a layout: its header is read at address 0 and its data size
// is capped at 0, so nothing of it is ever reported or copied.
RegionLayout LayoutOf(std::int32_t type, bool* known) {
    *known = type >= 0 && type < static_cast<std::int32_t>(std::size(wire::device::REGIONS));
    if (!*known) return {0, 0, 0};
    const wire::device::Region& region = wire::device::REGIONS[type];
    return {region.headerAddress, region.headerAddress + wire::device::HEADER_SIZE,
            region.maxDataSize};
}

void PrintUnknownMemory() { ConsoleWPrintf(u"Unknown memory"); }

// The stored-file header, little-endian: magic at 0, bytes 2-7 unused, size at 8, a second
// value at 16 that only the caller may interpret.
constexpr std::size_t MAGIC_OFFSET = 0;
constexpr std::size_t SIZE_OFFSET = 8;
constexpr std::size_t VALUE_OFFSET = 16;
using HeaderRecord = std::array<std::uint8_t, wire::device::HEADER_SIZE>;

}  // namespace

CMemoryFormat::CMemoryFormat() : d(std::make_unique<std::uint8_t>(0)) {}

CMemoryFormat::~CMemoryFormat() = default;

// Reads the 24 header bytes into a record that already holds the magic and a zero size, and
// ignores the read's status: a read that fails without touching the record then reports an
// empty region, which every caller takes as "nothing stored".
void CMemoryFormat::ReadHeader(std::int32_t type, CUsbDevice& connection, std::uint64_t* size,
                               std::int64_t* value) {
    *size = 0;
    *value = 0;
    bool known = false;
    const RegionLayout layout = LayoutOf(type, &known);
    if (!known) PrintUnknownMemory();

    HeaderRecord record{};
    wire::PutLe16(record.data() + MAGIC_OFFSET, wire::device::HEADER_MAGIC);
    const std::int32_t readStatus =
        connection.ReadMemory(layout.headerAddress, wire::device::HEADER_SIZE, record.data());
    if (readStatus != 0)
        platform::Diagnostic("region %d: header read failed (status %d)", type, readStatus);

    const auto magic = static_cast<unsigned>(wire::GetLe16(record.data() + MAGIC_OFFSET));
    if (magic != wire::device::HEADER_MAGIC) {
        platform::Diagnostic("region %d: no stored file (header magic 0x%04x, not 0x%04x)", type,
                             magic, static_cast<unsigned>(wire::device::HEADER_MAGIC));
        return;
    }
    *size = wire::GetLe64(record.data() + SIZE_OFFSET);
    *value = static_cast<std::int64_t>(wire::GetLe64(record.data() + VALUE_OFFSET));
    if (*size > layout.maxDataSize) {
        platform::Diagnostic(
            "region %d: stored size %llu bytes is above its maximum %u; taken as empty", type,
            static_cast<unsigned long long>(*size), static_cast<unsigned>(layout.maxDataSize));
        *size = 0;
        return;
    }
    platform::Diagnostic("region %d: stored size %llu bytes", type,
                         static_cast<unsigned long long>(*size));
}

std::int32_t CMemoryFormat::ReadData(std::int32_t type, CUsbDevice& connection,
                                     std::uint8_t* buffer, std::uint32_t length) {
    bool known = false;
    const RegionLayout layout = LayoutOf(type, &known);
    if (!known) {
        PrintUnknownMemory();
        return 0;
    }
    // A length beyond the region would read the next region's header; refused quietly.
    if (length > layout.maxDataSize) return 0;
    return connection.ReadMemory(layout.dataAddress, length, buffer);
}

// The file is created at its final size and mapped before the first byte is read, so the
// device data lands straight in the file's pages, 1 MiB chunk by chunk.
std::int32_t CMemoryFormat::SaveToFile(std::int32_t type, CUsbDevice& connection,
                                       std::u16string path) {
    std::uint64_t size = 0;
    std::int64_t secondValue = 0;
    ReadHeader(type, connection, &size, &secondValue);
    if (size == 0) return STATUS_NOTHING_COPIED;
    // ReadHeader caps the size at the region's maximum, which fits in 32 bits.
    const auto length = static_cast<std::uint32_t>(size);

    platform::NativePath nativePath;
    if (!platform::NativePathFromUtf16(path, &nativePath)) return STATUS_NOTHING_COPIED;
    platform::ScopedHandle file(
        platform::CreateFileAtNativePath(nativePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return STATUS_NOTHING_COPIED;
    platform::ScopedHandle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, 0, length, nullptr));
    if (!mapping) return STATUS_NOTHING_COPIED;
    platform::ScopedView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, length));
    if (!view) return STATUS_NOTHING_COPIED;

    std::int32_t result =
        ReadData(type, connection, static_cast<std::uint8_t*>(view.get()), length);

    // Released in this order on every path; all three run even when one fails.
    const bool unmapped = view.Unmap();
    const bool mappingClosed = mapping.Close();
    const bool fileClosed = file.Close();
    // A complete read whose bytes could not be handed to the file is not a success.
    if (result == 0 && !(unmapped && mappingClosed && fileClosed)) result = STATUS_NOTHING_COPIED;
    return result;
}

}  // namespace TqUsb
