// The USB/IP codec against known captures and field offsets: big-endian headers, raw
// little-endian setup packets, bounded text fields.

#include "platform/usbip/usbip_wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

namespace wire = platform::usbip::wire;
using Bytes = std::vector<std::uint8_t>;

// "00000001 00000d05 ..." as bytes.
Bytes Words(std::initializer_list<std::uint32_t> words) {
    // Each word goes out most significant byte first, so 0x0001000f becomes 00 01 00 0f, the
    // big-endian order of the USB/IP headers.
    Bytes b;
    for (const std::uint32_t w : words) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(static_cast<std::uint8_t>(w >> shift));
        }
    }
    return b;
}

TEST(UsbipWire, CmdSubmitMatchesTheKernelCapture) {
    // An interrupt IN submit from the protocol documentation's example.
    const Bytes capture =
        Words({0x00000001, 0x00000d05, 0x0001000f, 0x00000001, 0x00000001, 0x00000200, 0x00000040,
               0xffffffff, 0x00000000, 0x00000004, 0x00000000, 0x00000000});
    // Twelve words, 48 bytes: the basic header (command, seqnum, devid, direction, ep), then
    // flags, buffer length, start frame, packet count, interval and two zero words where the setup
    // bytes go.
    const wire::CmdSubmit c = wire::DecodeCmdSubmit(capture.data());
    EXPECT_EQ(c.basic.command, wire::CMD_SUBMIT);
    EXPECT_EQ(c.basic.seqnum, 0xd05u);
    // 0x0001000f is expected from MakeDevid(1, 15), with the first argument in the high 16 bits
    // and the second in the low 16.
    EXPECT_EQ(c.basic.devid, wire::MakeDevid(1, 15));
    EXPECT_EQ(c.basic.direction, wire::DIR_IN);
    EXPECT_EQ(c.basic.ep, 1u);
    EXPECT_EQ(c.transferFlags, wire::URB_DIR_IN);
    EXPECT_EQ(c.transferBufferLength, 64);
    // The start frame word 0xffffffff is read as signed, so it comes back as -1 and not as
    // 4294967295.
    EXPECT_EQ(c.startFrame, -1);
    EXPECT_EQ(c.numberOfPackets, 0);
    EXPECT_EQ(c.interval, 4);
    Bytes encoded(wire::URB_HEADER_SIZE);
    wire::EncodeCmdSubmit(c, encoded.data());
    // Re-encoding the decoded fields must give back every byte of the capture, including the zero
    // setup words at the end.
    EXPECT_EQ(encoded, capture);
}

TEST(UsbipWire, GetDescriptorSubmitAndReply) {
    wire::CmdSubmit c;
    c.basic = {wire::CMD_SUBMIT, 7, wire::MakeDevid(1, 2), wire::DIR_IN, 0};
    c.transferFlags = wire::URB_DIR_IN;
    c.transferBufferLength = 18;
    // The setup fields are bmRequestType 0x80, bRequest 6, wValue 0x0100, wIndex 0 and wLength 18:
    // a device descriptor read of 18 bytes.
    c.setup = wire::EncodeSetup({0x80, 6, 0x0100, 0, 18});
    Bytes cmd(wire::URB_HEADER_SIZE);
    wire::EncodeCmdSubmit(c, cmd.data());
    // Ten header words: command 1, seqnum 7, devid, direction 1 (IN), ep 0, flags 0x200, length
    // 0x12, then zeros; the eight setup bytes below bring it to 48.
    Bytes expected = Words({1, 7, 0x00010002, 1, 0, 0x200, 0x12, 0, 0, 0});
    // The setup packet stays little-endian inside the big-endian header: wValue 0x0100 is written
    // 00 01, and wLength 18 is written 12 00.
    const Bytes setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    expected.insert(expected.end(), setup.begin(), setup.end());
    EXPECT_EQ(cmd, expected);
    const wire::SetupPacket s = wire::DecodeSetup(c.setup);
    EXPECT_EQ(s.wValue, 0x0100);
    EXPECT_EQ(s.wLength, 18);
    EXPECT_TRUE(s.IsIn());

    wire::RetSubmit r;
    r.basic.seqnum = 7;
    r.actualLength = 18;
    Bytes ret(wire::URB_HEADER_SIZE, 0xEE);  // padding must be cleared
    wire::EncodeRetSubmit(r, ret.data());
    // Word 0 is 3 though the test never sets r.basic.command, and every field left unset has to
    // come out as zero over the 0xEE fill.
    Bytes expectedRet = Words({3, 7, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0});
    EXPECT_EQ(ret, expectedRet);
}

TEST(UsbipWire, UnlinkAndSignedStatus) {
    wire::RetUnlink r;
    r.basic.seqnum = 0x11;
    r.status = wire::STATUS_ECONNRESET;
    Bytes bytes(wire::URB_HEADER_SIZE, 0xEE);
    wire::EncodeRetUnlink(r, bytes.data());
    // ECONNRESET is written to the sixth word as 0xFFFFFF98, the two's complement of -104, and
    // decoding it gives -104 back.
    EXPECT_EQ(bytes, Words({4, 0x11, 0, 0, 0, 0xFFFFFF98, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(wire::DecodeRetUnlink(bytes.data()).status, -104);

    wire::CmdUnlink u;
    u.basic = {wire::CMD_UNLINK, 12, wire::MakeDevid(1, 1), 0, 0};
    u.unlinkSeqnum = 10;
    // The buffer is reused without a new fill, so this passes only if the unlink encoder writes
    // all 48 bytes; the old status word would otherwise remain where unlinkSeqnum 10 now sits.
    wire::EncodeCmdUnlink(u, bytes.data());
    EXPECT_EQ(bytes, Words({2, 12, 0x00010001, 0, 0, 10, 0, 0, 0, 0, 0, 0}));

    const std::uint8_t intMin[] = {0x80, 0, 0, 0};
    const std::uint8_t minusOne[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // 0x80000000 must come back as INT_MIN: the top bit is read as the sign.
    EXPECT_EQ(wire::GetBeS32(intMin), INT_MIN);
    EXPECT_EQ(wire::GetBeS32(minusOne), -1);
}

TEST(UsbipWire, DeviceRecordFieldsSitAtTheirOffsets) {
    wire::DeviceRecord r;
    r.path = "/sys/devices/x/usb1/1-1";
    r.busid = "1-1";
    r.busnum = 1;
    r.devnum = 2;
    r.speed = wire::SPEED_HIGH;
    r.idVendor = 0x1d7c;
    r.idProduct = 0x02b4;
    r.bcdDevice = 0x0100;
    r.bConfigurationValue = 1;
    r.bNumConfigurations = 1;
    r.bNumInterfaces = 2;
    // Layout checked below: path in bytes 0-255, busid in 256-287, each ending in a zero byte;
    // then busnum, devnum and speed (SPEED_HIGH as 3) as big-endian words at 288-299; then three
    // 16-bit ids, three unset class bytes and three configuration counts.
    Bytes b(wire::DEVICE_RECORD_SIZE, 0xEE);
    wire::EncodeDeviceRecord(r, b.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0])), r.path);
    EXPECT_EQ(b[255], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[256])), "1-1");
    EXPECT_EQ(b[287], 0);
    EXPECT_EQ(Bytes(b.begin() + 288, b.begin() + 300), Words({1, 2, 3}));
    EXPECT_EQ(Bytes(b.begin() + 300, b.end()),
              (Bytes{0x1d, 0x7c, 0x02, 0xb4, 0x01, 0x00, 0, 0, 0, 1, 1, 2}));
    const wire::DeviceRecord back = wire::DecodeDeviceRecord(b.data());
    EXPECT_EQ(back.path, r.path);
    EXPECT_EQ(back.busid, r.busid);
    EXPECT_EQ(back.devnum, 2u);
    EXPECT_EQ(back.idProduct, 0x02b4);
    EXPECT_EQ(back.bNumInterfaces, 2);
}

TEST(UsbipWire, TextFieldsAreBounded) {
    // Too long to fit: cut so that the terminator still fits.
    Bytes request(wire::IMPORT_REQUEST_SIZE);
    // A 40-character busid does not fit the 32-byte field: 31 characters are kept and the last
    // byte holds the terminator.
    wire::EncodeImportRequest(std::string(40, 'b'), request.data());
    // The op header is version 0x0111, code 0x8003 and status 0, all big-endian.
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{1, 0x11, 0x80, 3, 0, 0, 0, 0}));
    EXPECT_EQ(request.back(), 0);
    EXPECT_EQ(wire::DecodeImportBusid(request.data() + 8), std::string(31, 'b'));
    // No terminator from the sender: read to the end of the field and not beyond.
    const Bytes unterminated(wire::BUSID_SIZE + 8, 'a');
    // The 40 'a' bytes hold no zero; the decoder stops at the 32-byte field size.
    EXPECT_EQ(wire::DecodeImportBusid(unterminated.data()), std::string(32, 'a'));
    // Garbage after the terminator is ignored.
    Bytes garbage(wire::BUSID_SIZE, 'z');
    garbage[0] = '0';
    garbage[1] = 0;
    EXPECT_EQ(wire::DecodeImportBusid(garbage.data()), "0");
}

TEST(UsbipWire, OpHeaderAndDevlistCount) {
    Bytes b(wire::OP_HEADER_SIZE + wire::DEVLIST_COUNT_SIZE);
    wire::EncodeOpHeader({wire::VERSION, wire::OP_REP_IMPORT, wire::ST_DEV_BUSY}, b.data());
    wire::EncodeDevlistCount(3, b.data() + wire::OP_HEADER_SIZE);
    // Version and code take 16 bits each, status 2 (device busy) takes 32, and the device count 3
    // follows as a further big-endian word.
    EXPECT_EQ(b, (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 2, 0, 0, 0, 3}));
    const wire::OpHeader h = wire::DecodeOpHeader(b.data());
    EXPECT_EQ(h.version, 0x0111);
    EXPECT_EQ(h.code, wire::OP_REP_IMPORT);
    EXPECT_EQ(h.status, wire::ST_DEV_BUSY);
}

}  // namespace
