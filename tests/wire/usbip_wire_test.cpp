// The USB/IP codec against known captures and field offsets: big-endian headers, raw
// little-endian setup packets, bounded text fields.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "wire/usbip_codec.h"

namespace {

namespace usbip = wire::usbip;
using Bytes = std::vector<std::uint8_t>;

// "00000001 00000d05 ..." as bytes.
Bytes Words(std::initializer_list<std::uint32_t> words) {
    // Each word is emitted most significant byte first, so Words({0x00000d05}) gives 00 00 0d 05,
    // the big-endian order of the USB/IP headers.
    Bytes b;
    for (const std::uint32_t w : words) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(static_cast<std::uint8_t>(w >> shift));
        }
    }
    return b;
}

// Twelve words make 48 bytes; decoding them and encoding the decoded struct again must give back
// the same 48 bytes, so every field survives both directions.
TEST(UsbipWire, CmdSubmitMatchesTheKernelCapture) {
    // An interrupt IN submit from the protocol documentation's example.
    const Bytes capture =
        Words({0x00000001, 0x00000d05, 0x0001000f, 0x00000001, 0x00000001, 0x00000200, 0x00000040,
               0xffffffff, 0x00000000, 0x00000004, 0x00000000, 0x00000000});
    const usbip::CmdSubmit c = usbip::DecodeCmdSubmit(capture.data());
    EXPECT_EQ(c.basic.command, usbip::CMD_SUBMIT);
    EXPECT_EQ(c.basic.seqnum, 0xd05u);
    // The word 0x0001000f must compare equal to MakeDevid(1, 15).
    EXPECT_EQ(c.basic.devid, usbip::MakeDevid(1, 15));
    EXPECT_EQ(c.basic.direction, usbip::DIR_IN);
    EXPECT_EQ(c.basic.ep, 1u);
    EXPECT_EQ(c.transferFlags, usbip::URB_DIR_IN);
    EXPECT_EQ(c.transferBufferLength, 64);
    // The word 0xffffffff is read as signed, so it gives -1 and not 4294967295.
    EXPECT_EQ(c.startFrame, -1);
    EXPECT_EQ(c.numberOfPackets, 0);
    EXPECT_EQ(c.interval, 4);
    Bytes encoded(usbip::URB_HEADER_SIZE);
    usbip::EncodeCmdSubmit(c, encoded.data());
    EXPECT_EQ(encoded, capture);
}

TEST(UsbipWire, GetDescriptorSubmitAndReply) {
    usbip::CmdSubmit c;
    c.basic = {usbip::CMD_SUBMIT, 7, usbip::MakeDevid(1, 2), usbip::DIR_IN, 0};
    c.transferFlags = usbip::URB_DIR_IN;
    c.transferBufferLength = 18;
    // The fields are bmRequestType 0x80, bRequest 6, wValue 0x0100, wIndex 0 and wLength 18.
    c.setup = usbip::EncodeSetup({0x80, 6, 0x0100, 0, 18});
    Bytes cmd(usbip::URB_HEADER_SIZE);
    usbip::EncodeCmdSubmit(c, cmd.data());
    // Only ten header words, 40 bytes, are built here; the eight setup bytes appended below bring
    // the total to 48.
    Bytes expected = Words({1, 7, 0x00010002, 1, 0, 0x200, 0x12, 0, 0, 0});
    // The setup packet is raw little-endian: wValue 0x0100 becomes 00 01 and wLength 18 becomes 12
    // 00, unlike the big-endian words before it.
    const Bytes setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    expected.insert(expected.end(), setup.begin(), setup.end());
    EXPECT_EQ(cmd, expected);
    const usbip::SetupPacket s = usbip::DecodeSetup(c.setup);
    EXPECT_EQ(s.wValue, 0x0100);
    EXPECT_EQ(s.wLength, 18);
    EXPECT_TRUE(s.IsIn());

    usbip::RetSubmit r;
    r.basic.seqnum = 7;
    r.actualLength = 18;
    Bytes ret(usbip::URB_HEADER_SIZE, 0xEE);  // padding must be cleared
    usbip::EncodeRetSubmit(r, ret.data());
    // Only the command (3), seqnum (7) and actualLength (0x12, in word 6) are nonzero, so every
    // 0xEE byte must have been overwritten.
    Bytes expectedRet = Words({3, 7, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0});
    EXPECT_EQ(ret, expectedRet);
}

TEST(UsbipWire, UnlinkAndSignedStatus) {
    usbip::RetUnlink r;
    r.basic.seqnum = 0x11;
    r.status = usbip::STATUS_ECONNRESET;
    Bytes bytes(usbip::URB_HEADER_SIZE, 0xEE);
    usbip::EncodeRetUnlink(r, bytes.data());
    // A status of -104 in two's complement is 2^32 - 0x68 = 0xFFFFFF98, and decoding must restore
    // the sign.
    EXPECT_EQ(bytes, Words({4, 0x11, 0, 0, 0, 0xFFFFFF98, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(usbip::DecodeRetUnlink(bytes.data()).status, -104);

    usbip::CmdUnlink u;
    u.basic = {usbip::CMD_UNLINK, 12, usbip::MakeDevid(1, 1), 0, 0};
    u.unlinkSeqnum = 10;
    // The buffer still holds the unlink reply, so this comparison holds only if the encoder writes
    // all 48 bytes.
    usbip::EncodeCmdUnlink(u, bytes.data());
    EXPECT_EQ(bytes, Words({2, 12, 0x00010001, 0, 0, 10, 0, 0, 0, 0, 0, 0}));

    const std::uint8_t intMin[] = {0x80, 0, 0, 0};
    const std::uint8_t minusOne[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // 0x80000000 must come back as INT_MIN, which checks the sign bit at the bottom of the range.
    EXPECT_EQ(wire::GetBeS32(intMin), INT_MIN);
    EXPECT_EQ(wire::GetBeS32(minusOne), -1);
}

TEST(UsbipWire, DeviceRecordFieldsSitAtTheirOffsets) {
    usbip::DeviceRecord r;
    r.path = "/sys/devices/x/usb1/1-1";
    r.busid = "1-1";
    r.busnum = 1;
    r.devnum = 2;
    r.speed = usbip::SPEED_HIGH;
    r.idVendor = 0x1d7c;
    r.idProduct = 0x02b4;
    r.bcdDevice = 0x0100;
    r.bConfigurationValue = 1;
    r.bNumConfigurations = 1;
    r.bNumInterfaces = 2;
    Bytes b(usbip::DEVICE_RECORD_SIZE, 0xEE);
    usbip::EncodeDeviceRecord(r, b.data());
    // The path field spans bytes 0 to 255 and the busid field bytes 256 to 287; each must end in a
    // zero byte despite the 0xEE fill.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0])), r.path);
    EXPECT_EQ(b[255], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[256])), "1-1");
    EXPECT_EQ(b[287], 0);
    // Bytes 288 to 299 hold three big-endian u32s, with SPEED_HIGH written as 3.
    EXPECT_EQ(Bytes(b.begin() + 288, b.begin() + 300), Words({1, 2, 3}));
    // From byte 300 come three big-endian u16s (0x1d7c, 0x02b4, 0x0100), then six single bytes;
    // the three unset ones must read 0.
    EXPECT_EQ(Bytes(b.begin() + 300, b.end()),
              (Bytes{0x1d, 0x7c, 0x02, 0xb4, 0x01, 0x00, 0, 0, 0, 1, 1, 2}));
    const usbip::DeviceRecord back = usbip::DecodeDeviceRecord(b.data());
    EXPECT_EQ(back.path, r.path);
    EXPECT_EQ(back.busid, r.busid);
    EXPECT_EQ(back.devnum, 2u);
    EXPECT_EQ(back.idProduct, 0x02b4);
    EXPECT_EQ(back.bNumInterfaces, 2);
}

TEST(UsbipWire, TextFieldsAreBounded) {
    // A text that fits is written whole; one as long as its field or longer is cut so that the
    // terminator still fits.
    const struct {
        std::size_t length;
        std::size_t written;
    } rows[] = {{31, 31}, {32, 31}, {40, 31}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        Bytes request(usbip::IMPORT_REQUEST_SIZE, 0xEE);
        usbip::EncodeImportRequest(std::string(row.length, 'b'), request.data());
        // The eight header bytes are version 0x0111, code 0x8003 and a zero status.
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
                  (Bytes{1, 0x11, 0x80, 3, 0, 0, 0, 0}));
        EXPECT_EQ(request.back(), 0);
        EXPECT_EQ(usbip::DecodeImportBusid(request.data() + 8), std::string(row.written, 'b'));

        usbip::DeviceRecord record;
        record.busid = std::string(row.length, 'c');
        Bytes encoded(usbip::DEVICE_RECORD_SIZE, 0xEE);
        usbip::EncodeDeviceRecord(record, encoded.data());
        // Byte 287, the last one in the busid field, must be the terminator even when the text
        // overflows.
        EXPECT_EQ(encoded[256 + usbip::BUSID_SIZE - 1], 0);
        EXPECT_EQ(usbip::DecodeDeviceRecord(encoded.data()).busid, std::string(row.written, 'c'));
    }
    // No terminator from the sender: read to the end of the field and not beyond.
    const Bytes unterminated(usbip::BUSID_SIZE + 8, 'a');
    // Forty 'a' bytes with no terminator decode as 32, so the read stops at the end of the field.
    EXPECT_EQ(usbip::DecodeImportBusid(unterminated.data()), std::string(32, 'a'));
    // Garbage after the terminator is ignored.
    Bytes garbage(usbip::BUSID_SIZE, 'z');
    garbage[0] = '0';
    garbage[1] = 0;
    // The text ends at the first zero, so the 'z' bytes after it are not read.
    EXPECT_EQ(usbip::DecodeImportBusid(garbage.data()), "0");
}

TEST(UsbipWire, OpHeaderAndDevlistCount) {
    Bytes b(usbip::OP_HEADER_SIZE + usbip::DEVLIST_COUNT_SIZE);
    usbip::EncodeOpHeader({usbip::VERSION, usbip::OP_REP_IMPORT, usbip::ST_DEV_BUSY}, b.data());
    usbip::EncodeDevlistCount(3, b.data() + usbip::OP_HEADER_SIZE);
    // ST_DEV_BUSY is written as the big-endian word 2, and the device count 3 follows it in the
    // same order.
    EXPECT_EQ(b, (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 2, 0, 0, 0, 3}));
    const usbip::OpHeader h = usbip::DecodeOpHeader(b.data());
    EXPECT_EQ(h.version, 0x0111);
    EXPECT_EQ(h.code, usbip::OP_REP_IMPORT);
    EXPECT_EQ(h.status, usbip::ST_DEV_BUSY);
}

}  // namespace
