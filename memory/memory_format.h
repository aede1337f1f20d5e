#pragma once
// The device's memory regions and their stored-file headers, and the copy of a stored file
// from the device straight into a mapped local file.

#include <cstdint>
#include <memory>
#include <string>

namespace TqUsb {

class CUsbDevice;

class CMemoryFormat {
  public:
    // Nothing was copied: no stored file, or the local file could not be created, sized,
    // mapped or written back.
    static constexpr std::int32_t STATUS_NOTHING_COPIED = 5;

    CMemoryFormat();
    virtual ~CMemoryFormat();
    CMemoryFormat(const CMemoryFormat&) = delete;
    CMemoryFormat& operator=(const CMemoryFormat&) = delete;

    // Both outputs are 0 unless the region's header carries the magic; the size is also 0
    // when it exceeds the region's maximum, while the second value is still handed back.
    // An unknown type prints "Unknown memory" and still reads the 24 bytes at address 0.
    void ReadHeader(std::int32_t type, CUsbDevice& connection, std::uint64_t* size,
                    std::int64_t* value);
    // Reads `length` bytes of the region's data into `buffer`. Returns 0 without reading for
    // an unknown type ("Unknown memory") or a length above the region's maximum; otherwise
    // the status of the memory read.
    std::int32_t ReadData(std::int32_t type, CUsbDevice& connection, std::uint8_t* buffer,
                          std::uint32_t length);
    // Copies the region's stored file into the file at `path` (UTF-16, with the system's
    // separator: "\" or "/" on Windows, "/" on Linux, where "\" is part of a name), which ends
    // up exactly the stored size. Returns STATUS_NOTHING_COPIED, or
    // the status of the data read (the file then holds what arrived, zeros elsewhere).
    std::int32_t SaveToFile(std::int32_t type, CUsbDevice& connection, std::u16string path);

  private:
    // Unused by every operation: the slot for private state keeps the class's layout fixed
    // should some be added.
    std::unique_ptr<std::uint8_t> d;
};

}  // namespace TqUsb
