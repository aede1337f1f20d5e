#pragma once
// USB/IP 1.1.1 wire codec, shared by the client backend and the virtual device's server.
//
// Header-only and dependency-free: no sockets, no POSIX. Every message is encoded and decoded
// field by field through the byte-order helpers of wire/byte_order.h into plain byte buffers;
// nothing overlays a struct on the wire. USB/IP header fields are big-endian; the 8-byte setup
// packet and every payload byte (descriptors, bulk data) are USB little-endian and travel
// untouched.
//
// Buffers: an Encode function writes exactly the named *_SIZE bytes to `out`; a Decode function
// reads exactly that many bytes from `in`. Decoding never fails: it reports what the bytes say,
// and the caller checks the fields (version, code, command, lengths) in that order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/byte_order.h"

namespace wire::usbip {

// ---- constants -----------------------------------------------------------------------------

constexpr std::uint16_t VERSION = 0x0111;
constexpr std::uint16_t DEFAULT_TCP_PORT = 3240;

constexpr std::uint16_t OP_REQ_IMPORT = 0x8003;
constexpr std::uint16_t OP_REP_IMPORT = 0x0003;
constexpr std::uint16_t OP_REQ_DEVLIST = 0x8005;
constexpr std::uint16_t OP_REP_DEVLIST = 0x0005;

// Reply status of an OP message.
constexpr std::uint32_t ST_OK = 0;
constexpr std::uint32_t ST_NA = 1;
constexpr std::uint32_t ST_DEV_BUSY = 2;
constexpr std::uint32_t ST_DEV_ERR = 3;
constexpr std::uint32_t ST_NODEV = 4;
constexpr std::uint32_t ST_ERROR = 5;

constexpr std::uint32_t CMD_SUBMIT = 1;
constexpr std::uint32_t CMD_UNLINK = 2;
constexpr std::uint32_t RET_SUBMIT = 3;
constexpr std::uint32_t RET_UNLINK = 4;

constexpr std::uint32_t DIR_OUT = 0;
constexpr std::uint32_t DIR_IN = 1;

constexpr std::uint32_t URB_SHORT_NOT_OK = 0x0001;
constexpr std::uint32_t URB_ZERO_PACKET = 0x0040;
constexpr std::uint32_t URB_DIR_IN = 0x0200;

// enum usb_device_speed
constexpr std::uint32_t SPEED_FULL = 2;
constexpr std::uint32_t SPEED_HIGH = 3;

// URB status values are Linux errno numbers, whatever the host's own <errno.h> says.
constexpr std::int32_t STATUS_OK = 0;
constexpr std::int32_t STATUS_ENOENT = -2;
constexpr std::int32_t STATUS_ENODEV = -19;
constexpr std::int32_t STATUS_EINVAL = -22;
constexpr std::int32_t STATUS_EPIPE = -32;  // stall
constexpr std::int32_t STATUS_EPROTO = -71;
constexpr std::int32_t STATUS_EOVERFLOW = -75;
constexpr std::int32_t STATUS_ECONNRESET = -104;  // a pending URB was unlinked
constexpr std::int32_t STATUS_ESHUTDOWN = -108;
constexpr std::int32_t STATUS_EREMOTEIO = -121;

// Non-isochronous URBs: the Linux host sends 0, others send 0xFFFFFFFF; accept both.
constexpr std::int32_t NON_ISO_PACKETS = -1;

constexpr std::size_t OP_HEADER_SIZE = 8;
constexpr std::size_t BUSID_SIZE = 32;
constexpr std::size_t PATH_SIZE = 256;
constexpr std::size_t DEVICE_RECORD_SIZE = 312;
constexpr std::size_t INTERFACE_RECORD_SIZE = 4;
constexpr std::size_t DEVLIST_COUNT_SIZE = 4;  // ndev after the OP header of OP_REP_DEVLIST
constexpr std::size_t IMPORT_REQUEST_SIZE = OP_HEADER_SIZE + BUSID_SIZE;        // 40
constexpr std::size_t IMPORT_REPLY_SIZE = OP_HEADER_SIZE + DEVICE_RECORD_SIZE;  // 320
constexpr std::size_t URB_HEADER_SIZE = 48;
constexpr std::size_t SETUP_SIZE = 8;

// ---- OP phase ------------------------------------------------------------------------------

struct OpHeader {
    std::uint16_t version = VERSION;
    std::uint16_t code = 0;
    std::uint32_t status = ST_OK;
};

inline void EncodeOpHeader(const OpHeader& h, std::uint8_t* out) {
    PutBe16(out + 0, h.version);
    PutBe16(out + 2, h.code);
    PutBe32(out + 4, h.status);
}
inline OpHeader DecodeOpHeader(const std::uint8_t* in) {
    OpHeader h;
    h.version = GetBe16(in + 0);
    h.code = GetBe16(in + 2);
    h.status = GetBe32(in + 4);
    return h;
}

// A NUL-terminated, zero-filled text field of `size` bytes. Text that does not fit is cut so
// that the terminator always fits.
inline void PutFixedString(std::uint8_t* out, std::size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), text.size() < size ? text.size() : size - 1);
}
// Reads up to the first NUL and never past the field, also when the sender left no NUL;
// whatever follows the NUL is ignored (some clients send garbage after it).
inline std::string GetFixedString(const std::uint8_t* in, std::size_t size) {
    const void* nul = std::memchr(in, 0, size);
    const std::size_t n =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - in) : size;
    return std::string(reinterpret_cast<const char*>(in), n);
}

// struct usbip_usb_device: sent in OP_REP_DEVLIST (followed by interface records) and in
// OP_REP_IMPORT (alone).
struct DeviceRecord {
    std::string path;   // informational, at most PATH_SIZE - 1 bytes on the wire
    std::string busid;  // e.g. "1-1", at most BUSID_SIZE - 1 bytes on the wire
    std::uint32_t busnum = 0;
    std::uint32_t devnum = 0;
    std::uint32_t speed = SPEED_HIGH;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t bDeviceClass = 0;
    std::uint8_t bDeviceSubClass = 0;
    std::uint8_t bDeviceProtocol = 0;
    std::uint8_t bConfigurationValue = 0;
    std::uint8_t bNumConfigurations = 0;
    std::uint8_t bNumInterfaces = 0;
};

inline void EncodeDeviceRecord(const DeviceRecord& r, std::uint8_t* out) {
    PutFixedString(out, PATH_SIZE, r.path);
    PutFixedString(out + 256, BUSID_SIZE, r.busid);
    PutBe32(out + 288, r.busnum);
    PutBe32(out + 292, r.devnum);
    PutBe32(out + 296, r.speed);
    PutBe16(out + 300, r.idVendor);
    PutBe16(out + 302, r.idProduct);
    PutBe16(out + 304, r.bcdDevice);
    out[306] = r.bDeviceClass;
    out[307] = r.bDeviceSubClass;
    out[308] = r.bDeviceProtocol;
    out[309] = r.bConfigurationValue;
    out[310] = r.bNumConfigurations;
    out[311] = r.bNumInterfaces;
}
inline DeviceRecord DecodeDeviceRecord(const std::uint8_t* in) {
    DeviceRecord r;
    r.path = GetFixedString(in, PATH_SIZE);
    r.busid = GetFixedString(in + 256, BUSID_SIZE);
    r.busnum = GetBe32(in + 288);
    r.devnum = GetBe32(in + 292);
    r.speed = GetBe32(in + 296);
    r.idVendor = GetBe16(in + 300);
    r.idProduct = GetBe16(in + 302);
    r.bcdDevice = GetBe16(in + 304);
    r.bDeviceClass = in[306];
    r.bDeviceSubClass = in[307];
    r.bDeviceProtocol = in[308];
    r.bConfigurationValue = in[309];
    r.bNumConfigurations = in[310];
    r.bNumInterfaces = in[311];
    return r;
}

// The devid that CMD_SUBMIT and CMD_UNLINK carry for an imported device.
constexpr std::uint32_t MakeDevid(std::uint32_t busnum, std::uint32_t devnum) {
    return (busnum << 16) | (devnum & 0xFFFF);
}

// One per interface after each device record of OP_REP_DEVLIST.
struct InterfaceRecord {
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
};

inline void EncodeInterfaceRecord(const InterfaceRecord& r, std::uint8_t* out) {
    out[0] = r.bInterfaceClass;
    out[1] = r.bInterfaceSubClass;
    out[2] = r.bInterfaceProtocol;
    out[3] = 0;
}
inline InterfaceRecord DecodeInterfaceRecord(const std::uint8_t* in) {
    InterfaceRecord r;
    r.bInterfaceClass = in[0];
    r.bInterfaceSubClass = in[1];
    r.bInterfaceProtocol = in[2];
    return r;
}

// OP_REQ_DEVLIST is a bare OP header; OP_REP_DEVLIST is an OP header and then ndev.
inline void EncodeDevlistCount(std::uint32_t ndev, std::uint8_t* out) { PutBe32(out, ndev); }
inline std::uint32_t DecodeDevlistCount(const std::uint8_t* in) { return GetBe32(in); }

// OP_REQ_IMPORT: an OP header and the 32-byte busid.
inline void EncodeImportRequest(const std::string& busid, std::uint8_t* out) {
    EncodeOpHeader(OpHeader{VERSION, OP_REQ_IMPORT, ST_OK}, out);
    PutFixedString(out + OP_HEADER_SIZE, BUSID_SIZE, busid);
}
// The busid field that follows the OP header of OP_REQ_IMPORT.
inline std::string DecodeImportBusid(const std::uint8_t* in) {
    return GetFixedString(in, BUSID_SIZE);
}

// ---- URB phase -----------------------------------------------------------------------------

// usbip_header_basic, the first 20 bytes of every URB-phase message. Replies carry zeros in
// devid, direction and ep; a client matches replies by seqnum only.
struct UrbBasic {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = DIR_OUT;
    std::uint32_t ep = 0;  // endpoint number 0..15 without the direction bit
};

inline void EncodeUrbBasic(const UrbBasic& b, std::uint8_t* out) {
    PutBe32(out + 0x00, b.command);
    PutBe32(out + 0x04, b.seqnum);
    PutBe32(out + 0x08, b.devid);
    PutBe32(out + 0x0C, b.direction);
    PutBe32(out + 0x10, b.ep);
}
// Reads the basic part of a 48-byte header; look at `command` to pick the full decoder.
inline UrbBasic DecodeUrbBasic(const std::uint8_t* in) {
    UrbBasic b;
    b.command = GetBe32(in + 0x00);
    b.seqnum = GetBe32(in + 0x04);
    b.devid = GetBe32(in + 0x08);
    b.direction = GetBe32(in + 0x0C);
    b.ep = GetBe32(in + 0x10);
    return b;
}

// USBIP_CMD_SUBMIT. For OUT, transferBufferLength data bytes follow the header; for IN, none.
struct CmdSubmit {
    UrbBasic basic{CMD_SUBMIT};
    std::uint32_t transferFlags = 0;
    std::int32_t transferBufferLength = 0;
    std::int32_t startFrame = 0;
    std::int32_t numberOfPackets = 0;
    std::int32_t interval = 0;
    std::array<std::uint8_t, SETUP_SIZE> setup{};  // raw USB setup packet (little-endian)
};

inline void EncodeCmdSubmit(const CmdSubmit& c, std::uint8_t* out) {
    EncodeUrbBasic(c.basic, out);
    PutBe32(out + 0x14, c.transferFlags);
    PutBeS32(out + 0x18, c.transferBufferLength);
    PutBeS32(out + 0x1C, c.startFrame);
    PutBeS32(out + 0x20, c.numberOfPackets);
    PutBeS32(out + 0x24, c.interval);
    std::memcpy(out + 0x28, c.setup.data(), SETUP_SIZE);
}
inline CmdSubmit DecodeCmdSubmit(const std::uint8_t* in) {
    CmdSubmit c;
    c.basic = DecodeUrbBasic(in);
    c.transferFlags = GetBe32(in + 0x14);
    c.transferBufferLength = GetBeS32(in + 0x18);
    c.startFrame = GetBeS32(in + 0x1C);
    c.numberOfPackets = GetBeS32(in + 0x20);
    c.interval = GetBeS32(in + 0x24);
    std::memcpy(c.setup.data(), in + 0x28, SETUP_SIZE);
    return c;
}

// USBIP_RET_SUBMIT. For an IN URB, actualLength data bytes follow the header, whatever the
// status; for OUT, none (actualLength then counts the bytes the device accepted).
struct RetSubmit {
    UrbBasic basic{RET_SUBMIT};
    std::int32_t status = STATUS_OK;
    std::int32_t actualLength = 0;
    std::int32_t startFrame = 0;
    std::int32_t numberOfPackets = 0;
    std::int32_t errorCount = 0;
};

inline void EncodeRetSubmit(const RetSubmit& r, std::uint8_t* out) {
    std::memset(out, 0, URB_HEADER_SIZE);
    EncodeUrbBasic(r.basic, out);
    PutBeS32(out + 0x14, r.status);
    PutBeS32(out + 0x18, r.actualLength);
    PutBeS32(out + 0x1C, r.startFrame);
    PutBeS32(out + 0x20, r.numberOfPackets);
    PutBeS32(out + 0x24, r.errorCount);
}
inline RetSubmit DecodeRetSubmit(const std::uint8_t* in) {
    RetSubmit r;
    r.basic = DecodeUrbBasic(in);
    r.status = GetBeS32(in + 0x14);
    r.actualLength = GetBeS32(in + 0x18);
    r.startFrame = GetBeS32(in + 0x1C);
    r.numberOfPackets = GetBeS32(in + 0x20);
    r.errorCount = GetBeS32(in + 0x24);
    return r;
}

// USBIP_CMD_UNLINK: basic.seqnum is a fresh number, unlinkSeqnum names the submit to cancel.
struct CmdUnlink {
    UrbBasic basic{CMD_UNLINK};
    std::uint32_t unlinkSeqnum = 0;
};

inline void EncodeCmdUnlink(const CmdUnlink& c, std::uint8_t* out) {
    std::memset(out, 0, URB_HEADER_SIZE);
    EncodeUrbBasic(c.basic, out);
    PutBe32(out + 0x14, c.unlinkSeqnum);
}
inline CmdUnlink DecodeCmdUnlink(const std::uint8_t* in) {
    CmdUnlink c;
    c.basic = DecodeUrbBasic(in);
    c.unlinkSeqnum = GetBe32(in + 0x14);
    return c;
}

// USBIP_RET_UNLINK: basic.seqnum is the CMD_UNLINK's own seqnum. status is STATUS_ECONNRESET
// when the URB was still pending (and will get no RET_SUBMIT), 0 when it had completed.
struct RetUnlink {
    UrbBasic basic{RET_UNLINK};
    std::int32_t status = STATUS_OK;
};

inline void EncodeRetUnlink(const RetUnlink& r, std::uint8_t* out) {
    std::memset(out, 0, URB_HEADER_SIZE);
    EncodeUrbBasic(r.basic, out);
    PutBeS32(out + 0x14, r.status);
}
inline RetUnlink DecodeRetUnlink(const std::uint8_t* in) {
    RetUnlink r;
    r.basic = DecodeUrbBasic(in);
    r.status = GetBeS32(in + 0x14);
    return r;
}

// ---- the USB setup packet (little-endian, carried raw in CmdSubmit::setup) -------------------

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool IsIn() const { return (bmRequestType & 0x80) != 0; }
};

inline std::array<std::uint8_t, SETUP_SIZE> EncodeSetup(const SetupPacket& s) {
    std::array<std::uint8_t, SETUP_SIZE> out{};
    out[0] = s.bmRequestType;
    out[1] = s.bRequest;
    PutLe16(out.data() + 2, s.wValue);
    PutLe16(out.data() + 4, s.wIndex);
    PutLe16(out.data() + 6, s.wLength);
    return out;
}
inline SetupPacket DecodeSetup(const std::array<std::uint8_t, SETUP_SIZE>& in) {
    SetupPacket s;
    s.bmRequestType = in[0];
    s.bRequest = in[1];
    s.wValue = GetLe16(in.data() + 2);
    s.wIndex = GetLe16(in.data() + 4);
    s.wLength = GetLe16(in.data() + 6);
    return s;
}

}  // namespace wire::usbip
