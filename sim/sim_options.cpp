/*
 * Turns the command line into SimOptions. A Parser object holds a QCommandLineParser with one
 * QCommandLineOption per flag. ParseOptions first handles parse errors, help, version and stray
 * arguments, then checks each value with small helpers and fills a local SimOptions. The first
 * failed check returns Error with its message in *text, and *options is written only when every
 * check passed. SerialOf gives each extra device its serial.
 */
#include "sim/sim_options.h"

#include <QCommandLineParser>
#include <limits>

namespace sim {
namespace {

// Devices take devnum index + 1, so 127 devices use addresses 1 to 127.
constexpr int MAX_DEVICES = 127;  // device addresses 1..127 on one bus
constexpr int MAX_SERIAL = 64;

// Decimal, or hexadecimal after "0x". A leading zero does not mean octal here.
bool ParseUnsigned(const QString& text, std::uint64_t max, std::uint64_t* value) {
    // ok stays false when neither branch runs, so "", "-1" and "+5" are refused. Examples: "0x10"
    // gives 16, "010" gives 10 (not octal 8), " 42 " gives 42 after trimming, and "0x" alone fails
    // because the empty rest does not convert.
    bool ok = false;
    const QString t = text.trimmed();
    std::uint64_t v = 0;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        v = t.mid(2).toULongLong(&ok, 16);
    } else if (!t.isEmpty() && t[0].isDigit()) {
        v = t.toULongLong(&ok, 10);
    }
    // toULongLong already refuses anything above 64 bits; the max check adds each option's own
    // range.
    if (!ok || v > max) {
        return false;
    }
    *value = v;
    return true;
}

// Hex only, with or without "0x", 1 to 4 digits: "1d7c" and "0x02B4" pass. "12345" fails the
// length check even though toUInt would convert it, and so does the padded "00001".
bool ParseHex16(const QString& text, std::uint16_t* value) {
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        t = t.mid(2);
    }
    bool ok = false;
    const uint v = t.toUInt(&ok, 16);
    if (t.isEmpty() || t.size() > 4 || !ok) {
        return false;
    }
    *value = static_cast<std::uint16_t>(v);
    return true;
}

struct Parser {
    QCommandLineParser p;
    QCommandLineOption listen{"listen",
                              "Where to listen: unix:PATH, or HOST:PORT with a numeric IPv4 "
                              "host or a bracketed IPv6 host; port 0 picks a free port. Only "
                              "loopback hosts unless --allow-remote. Default 127.0.0.1:3240.",
                              "address", "127.0.0.1:3240"};
    QCommandLineOption allowRemote{"allow-remote",
                                   "Allow a host address that other machines can reach."};
    QCommandLineOption region[3] = {
        {"region0", "Store FILE (the zip archive) in memory region 0 (at most 1048552 bytes).",
         "file"},
        {"region1", "Store FILE in memory region 1 (at most 15204328 bytes).", "file"},
        {"region2", "Store FILE in memory region 2 (at most 393192 bytes).", "file"}};
    QCommandLineOption image{"image",
                             "Load the whole memory from FILE, a raw image of exactly 16777216 "
                             "bytes (instead of --regionN).",
                             "file"};
    QCommandLineOption headerValue{
        "header-value", "The second value (offset 16) of each region header written. Default 0.",
        "n"};
    QCommandLineOption devices{"devices",
                               "Export N devices, bus ids 1-1 to 1-N, each with its own serial "
                               "number. Default 1.",
                               "n"};
    QCommandLineOption serial{"serial",
                              "Serial number of the first device (printable ASCII); the others "
                              "get the suffix -2, -3, ... Default SIM00001.",
                              "text"};
    QCommandLineOption busid{"bus-id",
                             "Fault: the first device's bus id is TEXT (1 to 31 bytes of UTF-8) "
                             "instead of 1-1.",
                             "text"};
    QCommandLineOption shared{"shared",
                              "Let several hosts import one device at the same time, each with "
                              "its own command state (default: a second import gets "
                              "ST_DEV_BUSY)."};
    // Faults
    QCommandLineOption protocolVersion{
        "protocol-version",
        "Fault: report protocol version N (default 4; below 4 the tool "
        "refuses memory reads).",
        "n"};
    QCommandLineOption wrongVersionEcho{"wrong-version-echo",
                                        "Fault: the version answer echoes 3 instead of 2."};
    QCommandLineOption wrongStatusAck{
        "wrong-status-ack", "Fault: the status answer reads 4F 4B 00 00 instead of 4B 4F 00 00."};
    QCommandLineOption shortDescriptor{"short-device-descriptor",
                                       "Fault: the device descriptor stops after 8 bytes."};
    QCommandLineOption noAnswer{"no-answer",
                                "Fault: give no answer to these commands (2 version, 9 status, "
                                "3 memory read, comma-separated); the IN request waits.",
                                "commands"};
    QCommandLineOption noOutAnswer{"no-out-answer",
                                   "Fault: the device wedges at the Nth bulk OUT transfer of a "
                                   "host (1: the first): that transfer and everything after it, "
                                   "unlinks included, get no answer.",
                                   "n"};
    QCommandLineOption shortBy{"answer-short-by",
                               "Fault: every answer on the IN pipe is N bytes short.", "n"};
    QCommandLineOption unplugAfter{"unplug-after",
                                   "Fault: after N bytes of IN data since the host attached the "
                                   "device, drop the connection in the middle of the answer.",
                                   "n"};
    QCommandLineOption wedgeAfter{"wedge-after",
                                  "Fault: after N bytes of IN data since the host attached the "
                                  "device, send nothing more (the connection stays open).",
                                  "n"};
    QCommandLineOption badMagic{"bad-header-magic",
                                "Fault: every region header holds the magic with its bytes "
                                "swapped (76 54)."};
    QCommandLineOption oversize{"oversize-header",
                                "Fault: every region header gives a size one byte above the "
                                "region's maximum."};
    QCommandLineOption rateLimit{"rate-limit",
                                 "Fault: deliver IN data at most N bytes per second (for "
                                 "example 40000000, about USB 2.0 high speed). 0: no limit.",
                                 "bytes/s"};
    QCommandLineOption vid{"vid", "Fault: report vendor id HEX instead of 1d7c.", "hex"};
    QCommandLineOption pid{"pid", "Fault: report product id HEX instead of 02b4.", "hex"};
    QCommandLineOption composite{"composite",
                                 "Fault: report a composite device; our interface is interface 0 "
                                 "of two."};

    Parser() {
        p.setApplicationDescription(
            "The virtual PX-K31A device, served over USB/IP (TCP or a Unix socket).\n"
            "When ready it prints one line on stdout:\n"
            "  px-k31a-sim ready on <address> devices <busid>[,<busid>...]\n"
            "and it serves until SIGTERM or SIGINT. Bad options: exit code 2.");
        p.addHelpOption();
        p.addVersionOption();
        p.addOptions({listen,
                      allowRemote,
                      region[0],
                      region[1],
                      region[2],
                      image,
                      headerValue,
                      devices,
                      serial,
                      busid,
                      shared,
                      protocolVersion,
                      wrongVersionEcho,
                      wrongStatusAck,
                      shortDescriptor,
                      noAnswer,
                      noOutAnswer,
                      shortBy,
                      unplugAfter,
                      wedgeAfter,
                      badMagic,
                      oversize,
                      rateLimit,
                      vid,
                      pid,
                      composite});
    }
};

// An option that is not set leaves *value untouched, so the caller's default stands. The error
// names the option by its first name, e.g. "--devices: 'x' is not a number from 0 to 127".
bool Number(QCommandLineParser& p, const QCommandLineOption& o, std::uint64_t max,
            std::uint64_t* value, std::string* error) {
    if (!p.isSet(o)) {
        return true;
    }
    if (!ParseUnsigned(p.value(o), max, value)) {
        *error = "--" + o.names().first().toStdString() + ": '" + p.value(o).toStdString() +
                 "' is not a number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

// Each comma-separated part must be a number, so "2,,3" and a trailing comma fail on the empty
// part. Repeated numbers collapse in the set: "2,9,2" gives {2, 9}.
bool ParseNoAnswer(const QString& text, std::set<std::uint32_t>* commands, std::string* error) {
    for (const QString& part : text.split(',')) {
        std::uint64_t command = 0;
        if (!ParseUnsigned(part, std::numeric_limits<std::uint32_t>::max(), &command)) {
            *error = "--no-answer: '" + part.toStdString() + "' is not a command number";
            return false;
        }
        commands->insert(static_cast<std::uint32_t>(command));
    }
    return true;
}

// Counts UTF-16 code units, each limited to printable ASCII 0x20 to 0x7E, so a space is allowed
// and any non-ASCII character is refused.
bool ValidSerial(const QString& serial) {
    if (serial.isEmpty() || serial.size() > MAX_SERIAL) {
        return false;
    }
    for (const QChar c : serial) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Index 0 keeps the first serial; index i gets "-" and i + 1, so index 1 gives "SIM00001-2".
std::string SerialOf(const std::string& first, int index) {
    return index == 0 ? first : first + "-" + std::to_string(index + 1);
}

ParseOutcome ParseOptions(const QStringList& arguments, SimOptions* options, std::string* text) {
    Parser parser;
    QCommandLineParser& p = parser.p;
    // Fails on unknown options and on options missing their value.
    if (!p.parse(arguments)) {
        *text = p.errorText().toStdString();
        return ParseOutcome::Error;
    }
    // Help and version are checked before any value is validated, so they work even when other
    // options are bad.
    if (p.isSet("help")) {
        *text = p.helpText().toStdString();
        return ParseOutcome::ShowText;
    }
    if (p.isSet("version")) {
        *text = "px-k31a-sim " + QCoreApplication::applicationVersion().toStdString() + "\n";
        return ParseOutcome::ShowText;
    }
    if (!p.positionalArguments().isEmpty()) {
        *text = "unexpected argument '" + p.positionalArguments().first().toStdString() + "'";
        return ParseOutcome::Error;
    }

    SimOptions o;
    std::string error;
    if (!ParseListenAddress(p.value(parser.listen).toStdString(), &o.listen, &error)) {
        *text = "--listen: " + error;
        return ParseOutcome::Error;
    }
    if (!o.listen.loopback && !p.isSet(parser.allowRemote)) {
        *text = "--listen: " + o.listen.host +
                " is not a loopback address; add --allow-remote to listen on it";
        return ParseOutcome::Error;
    }
    for (int i = 0; i < MemoryImage::REGION_COUNT; ++i) {
        o.regionFiles[i] = p.value(parser.region[i]).toStdString();
    }
    // p.value gives an empty string when --image is absent, which LoadMemory reads as "no image".
    o.imageFile = p.value(parser.image).toStdString();
    if (p.isSet(parser.image) &&
        (p.isSet(parser.region[0]) || p.isSet(parser.region[1]) || p.isSet(parser.region[2]))) {
        *text = "--image cannot be combined with --region0, --region1 or --region2";
        return ParseOutcome::Error;
    }

    // protocolVersion starts from the default already in DeviceSettings, so Number keeps that
    // default when the flag is absent.
    std::uint64_t devices = 1, protocolVersion = o.device.faults.protocolVersion, shortBy = 0,
                  unplugAfter = 0, wedgeAfter = 0, rate = 0, noOutAnswer = 0;
    const std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
    // The checks run in this order and stop at the first bad value. The byte counts are capped at
    // the int64 maximum so the later cast keeps their value.
    if (!Number(p, parser.headerValue, std::numeric_limits<std::uint64_t>::max(), &o.headerValue,
                &error) ||
        !Number(p, parser.devices, MAX_DEVICES, &devices, &error) ||
        !Number(p, parser.protocolVersion, u32max, &protocolVersion, &error) ||
        !Number(p, parser.shortBy, u32max, &shortBy, &error) ||
        !Number(p, parser.noOutAnswer, u32max, &noOutAnswer, &error) ||
        !Number(p, parser.unplugAfter, std::numeric_limits<std::int64_t>::max(), &unplugAfter,
                &error) ||
        !Number(p, parser.wedgeAfter, std::numeric_limits<std::int64_t>::max(), &wedgeAfter,
                &error) ||
        !Number(p, parser.rateLimit, std::numeric_limits<std::uint64_t>::max(), &rate, &error)) {
        *text = error;
        return ParseOutcome::Error;
    }
    // Number allows 0, so zero devices is refused here; the upper bound of 127 is already checked.
    if (devices == 0) {
        *text = "--devices: at least one device";
        return ParseOutcome::Error;
    }
    o.devices = static_cast<int>(devices);
    o.sharedImport = p.isSet(parser.shared);
    if (p.isSet(parser.busid)) {
        o.firstBusid = p.value(parser.busid).toStdString();
        // toStdString gives UTF-8, so this counts bytes, not characters. The id must also stay
        // shorter than wire::usbip::BUSID_SIZE.
        if (o.firstBusid.empty() || o.firstBusid.size() >= wire::usbip::BUSID_SIZE) {
            *text = "--bus-id: 1 to 31 bytes";
            return ParseOutcome::Error;
        }
    }
    o.badHeaderMagic = p.isSet(parser.badMagic);
    o.oversizeHeader = p.isSet(parser.oversize);

    DeviceSettings& d = o.device;
    if (p.isSet(parser.serial)) {
        if (!ValidSerial(p.value(parser.serial))) {
            *text = "--serial: 1 to " + std::to_string(MAX_SERIAL) + " printable ASCII characters";
            return ParseOutcome::Error;
        }
        d.serial = p.value(parser.serial).toStdString();
    }
    // Either flag failing gives the same message; a flag that is not given keeps the
    // DeviceSettings default.
    if ((p.isSet(parser.vid) && !ParseHex16(p.value(parser.vid), &d.vendorId)) ||
        (p.isSet(parser.pid) && !ParseHex16(p.value(parser.pid), &d.productId))) {
        *text = "--vid/--pid: a hexadecimal number from 0 to ffff";
        return ParseOutcome::Error;
    }
    d.composite = p.isSet(parser.composite);
    Faults& f = d.faults;
    f.protocolVersion = static_cast<std::uint32_t>(protocolVersion);
    f.wrongVersionEcho = p.isSet(parser.wrongVersionEcho);
    f.wrongStatusAck = p.isSet(parser.wrongStatusAck);
    f.shortDeviceDescriptor = p.isSet(parser.shortDescriptor);
    if (p.isSet(parser.noAnswer) && !ParseNoAnswer(p.value(parser.noAnswer), &f.noAnswer, &error)) {
        *text = error;
        return ParseOutcome::Error;
    }
    // 0 stands for "off" in noOutAnswerAt, so an explicit 0 is refused instead of silently
    // disabling the fault.
    if (p.isSet(parser.noOutAnswer) && noOutAnswer == 0) {
        *text = "--no-out-answer: counts from 1 (the first bulk OUT transfer)";
        return ParseOutcome::Error;
    }
    f.noOutAnswerAt = static_cast<std::uint32_t>(noOutAnswer);
    f.answerShortBy = static_cast<std::uint32_t>(shortBy);
    // -1 marks "not given", so --unplug-after 0 (drop before any IN data) differs from leaving the
    // flag out; the same holds for --wedge-after.
    f.unplugAfterBytes = p.isSet(parser.unplugAfter) ? static_cast<std::int64_t>(unplugAfter) : -1;
    f.wedgeAfterBytes = p.isSet(parser.wedgeAfter) ? static_cast<std::int64_t>(wedgeAfter) : -1;
    f.rateLimit = rate;

    *options = std::move(o);
    // *options was assigned only after every check passed, so a caller that gets Error still has
    // its SimOptions unchanged.
    return ParseOutcome::Run;
}

}  // namespace sim
