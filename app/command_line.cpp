/*
 * Turns the program's arguments into a CommandLine, which tells main what to do: print text,
 * report a usage error, list devices or fetch. Parser holds the option objects beside the parser,
 * so each flag can be asked about by its object. ParseCommandLine checks the arguments in a fixed
 * order, and the first rule broken decides the result. That order is: unparsable input, a stray
 * word, --help, --version, then conflicting or repeated options. UsageError builds every error
 * text, so each error is a single line with the same hint.
 */
#include "app/command_line.h"

#include <QCommandLineParser>

#include "platform/device_path_text.h"

namespace {

// Used in usage errors and in --version instead of argv[0], so the text does not change with the
// path the program was started from.
const QString PROGRAM = QStringLiteral("px-k31a-read");

// Written out rather than taken from QCommandLineParser::helpText(), which needs an
// application object (see main) and names the program by the path it was started from.
const char HELP[] =
    "Usage: px-k31a-read [--device PATH] [--verbose]\n"
    "       px-k31a-read --list [--verbose]\n"
    "       px-k31a-read --help | --version\n"
    "\n"
    "Fetches the level-correction file that a PX-K31A device keeps in its memory and\n"
    "leaves it in the current folder as PX-K31A.s2p. Without --device it reads the one\n"
    "attached device. Devices are searched on this machine's USB and on the USB/IP\n"
    "servers listed in USBIP_SERVERS (comma-separated unix:/path or host:port).\n"
    "\n"
    "Options:\n"
    "  -h, --help       Print this help and exit.\n"
    "  --version        Print the version and exit.\n"
    "  --list           Print the attached devices, one per line: the device path,\n"
    "                   then a tab and the serial number, USB port or USB/IP server\n"
    "                   where the path names one. Nothing else is done.\n"
    "  --device PATH    Read the device with this path, as --list prints it, also\n"
    "                   when several devices are attached.\n"
    "  --verbose        Tell on stderr which USB hosts were searched (and why one was\n"
    "                   skipped), the device's protocol version, the stored size and\n"
    "                   how 7-Zip ended. Stdout stays as without it.\n"
    "\n"
    "Exit codes:\n"
    "  0      PX-K31A.s2p is in the current folder (or --help, --version or --list\n"
    "         did their work)\n"
    "  1      failure; a line on stdout starting with \"Error: \" says why\n"
    "  2      the command line was not understood; nothing was touched\n"
    "  128+N  the run was ended by signal N (Ctrl-C: 130)\n"
    "\n"
    "Set LIBUSB_DEBUG=4 for libusb's own debug messages on stderr.\n";

// The descriptions are left empty because HELP is written out. Parser only connects each option to
// the parser.
struct Parser {
    QCommandLineParser p;
    // Their descriptions are in HELP.
    QCommandLineOption help{{"h", "help"}, {}};
    QCommandLineOption version{"version", {}};
    QCommandLineOption list{"list", {}};
    // Takes a value named "path". Qt's parse fails when --device is given with no value after it.
    QCommandLineOption device{"device", {}, "path"};
    QCommandLineOption verbose{"verbose", {}};

    // Must run before parse: an option that was never added counts as unknown.
    Parser() { p.addOptions({help, version, list, device, verbose}); }
};

// Example: UsageError("--device can be given once.") gives "px-k31a-read: --device can be given
// once. Try 'px-k31a-read --help'.\n". Both %1 markers take PROGRAM.
CommandLine UsageError(const QString& what) {
    CommandLine line;
    line.action = CommandLine::Action::UsageError;
    line.text = QStringLiteral("%1: %2 Try '%1 --help'.\n").arg(PROGRAM, what).toStdString();
    return line;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
    Parser parser;
    QCommandLineParser& p = parser.p;
    // Unknown options and a missing --device value fail here, and Qt's own error text becomes the
    // message.
    if (!p.parse(arguments)) return UsageError(p.errorText());
    // A word that is no option is not understood whatever else was asked: --help and --version
    // included, which would otherwise pass it over in silence.
    if (!p.positionalArguments().isEmpty())
        return UsageError(
            QStringLiteral("Unexpected argument '%1'.").arg(p.positionalArguments().constFirst()));
    CommandLine line;
    // Checked before --version, so a command line with both prints the help.
    if (p.isSet(parser.help)) {
        line.action = CommandLine::Action::ShowText;
        line.text = HELP;
        return line;
    }
    if (p.isSet(parser.version)) {
        line.action = CommandLine::Action::ShowText;
        // PX_VERSION is joined to the literal at compile time, so it must expand to a string
        // literal.
        line.text = PROGRAM.toStdString() + " " PX_VERSION "\n";
        return line;
    }
    if (p.isSet(parser.list) && p.isSet(parser.device))
        return UsageError(QStringLiteral("--list and --device cannot be used together."));
    // values() has one entry for each time --device appears. Without this check, all but one of
    // the paths would be dropped without a word.
    if (p.values(parser.device).size() > 1)
        return UsageError(QStringLiteral("--device can be given once."));
    // "--device=" or an empty quoted word parses as an empty value. Passed on, it would silently
    // mean the single attached device.
    if (p.isSet(parser.device) && p.value(parser.device).isEmpty())
        return UsageError(QStringLiteral("--device needs a device path, as --list prints it."));

    line.action = p.isSet(parser.list) ? CommandLine::Action::List : CommandLine::Action::Fetch;
    // As --list printed it: a path it had to escape is taken back.
    line.devicePath = platform::DevicePathFromPrinted(p.value(parser.device).toStdU16String());
    line.verbose = p.isSet(parser.verbose);
    return line;
}
