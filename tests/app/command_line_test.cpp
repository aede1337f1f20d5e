// px-k31a-read's command line: what each form of it asks for.

#include "app/command_line.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <string>
#include <vector>

namespace {

using Action = CommandLine::Action;

// The value given to --device; rows compare the parsed devicePath with this text after each byte
// has been widened to a char16_t.
const std::string PATH =
    "\\\\?\\usb#vid_1d7c&pid_02b4#usbip&h_3a1&1-2#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";

// The whole usage-error text the parser must produce: the program prefix, the message, the hint to
// run --help, and a closing newline.
std::string Usage(const std::string& what) {
    return "px-k31a-read: " + what + " Try 'px-k31a-read --help'.\n";
}

// One command line and every result the parser must return for it; devicePath is widened byte by
// byte, so rows keep to ASCII.
struct Row {
    std::vector<std::string> arguments;  // after the program name
    Action action;
    std::string devicePath;
    bool verbose;
    std::string text;  // for a usage error; "" when the row does not look at it
};

// Each row is parsed on its own, so rows can be added or reordered freely; a failing row is named
// in the trace by its bracketed arguments.
TEST(ReadCommandLine, EachFormAsksForOneThing) {
    const Row rows[] = {
        {{}, Action::Fetch, "", false, ""},
        {{"--verbose"}, Action::Fetch, "", true, ""},
        {{"--device", PATH}, Action::Fetch, PATH, false, ""},
        {{"--device=" + PATH, "--verbose"}, Action::Fetch, PATH, true, ""},
        {{"--list"}, Action::List, "", false, ""},
        {{"--verbose", "--list"}, Action::List, "", true, ""},
        {{"--help"}, Action::ShowText, "", false, ""},
        {{"-h"}, Action::ShowText, "", false, ""},
        // Help wins over any other option that was understood...
        {{"--list", "--help"}, Action::ShowText, "", false, ""},
        {{"--device", PATH, "--verbose", "-h"}, Action::ShowText, "", false, ""},
        {{"--version"}, Action::ShowText, "", false, ""},
        {{"--version", "--verbose"}, Action::ShowText, "", false, ""},
        // ...but a word that is no option is not understood, with --help or --version too.
        {{"--list", "--help", "stray"},
         Action::UsageError,
         "",
         false,
         Usage("Unexpected argument 'stray'.")},
        {{"--version", "stray"},
         Action::UsageError,
         "",
         false,
         Usage("Unexpected argument 'stray'.")},
        {{"stray", "-h"}, Action::UsageError, "", false, Usage("Unexpected argument 'stray'.")},
        {{"--bogus"}, Action::UsageError, "", false, Usage("Unknown option 'bogus'.")},
        {{"-x"}, Action::UsageError, "", false, Usage("Unknown option 'x'.")},
        // Not understood is not touched: no run, not even with --help behind it.
        {{"--bogus", "--help"}, Action::UsageError, "", false, Usage("Unknown option 'bogus'.")},
        {{"now"}, Action::UsageError, "", false, Usage("Unexpected argument 'now'.")},
        {{"--", "--list"}, Action::UsageError, "", false, Usage("Unexpected argument '--list'.")},
        {{"--device"}, Action::UsageError, "", false, Usage("Missing value after '--device'.")},
        {{"--device", ""},
         Action::UsageError,
         "",
         false,
         Usage("--device needs a device path, as --list prints it.")},
        {{"--device", PATH, "--device", PATH},
         Action::UsageError,
         "",
         false,
         Usage("--device can be given once.")},
        {{"--list", "--device", PATH},
         Action::UsageError,
         "",
         false,
         Usage("--list and --device cannot be used together.")},
        {{"--list=yes"}, Action::UsageError, "", false, Usage("Unexpected value after '--list'.")},
    };
    for (const Row& row : rows) {
        // The first element is a full program path; the empty row expecting Fetch shows that the
        // parser skips it instead of taking it as an unexpected argument.
        QStringList arguments{"/usr/bin/px-k31a-read"};
        std::string trace;
        for (const std::string& a : row.arguments) {
            arguments << QString::fromStdString(a);
            // Brackets make an empty argument, such as the "" after --device, visible in the
            // trace.
            trace += " [" + a + "]";
        }
        SCOPED_TRACE(trace);
        const CommandLine line = ParseCommandLine(arguments);
        EXPECT_EQ(line.action, row.action);
        EXPECT_EQ(line.devicePath, std::u16string(row.devicePath.begin(), row.devicePath.end()));
        EXPECT_EQ(line.verbose, row.verbose);
        // Rows with an empty text skip this check, since the help and version texts are tested
        // separately below.
        if (!row.text.empty()) {
            EXPECT_EQ(line.text, row.text);
        }
    }
}

// The version line is the program name, a space, the compile-time PX_VERSION and a newline.
TEST(ReadCommandLine, VersionNamesTheProgramAndTheProjectVersion) {
    EXPECT_EQ(ParseCommandLine({"px-k31a-read", "--version"}).text,
              std::string("px-k31a-read ") + PX_VERSION + "\n");
}

// The help describes every option that the parser takes, and the exit codes.
TEST(ReadCommandLine, HelpDescribesEveryOptionAndTheExitCodes) {
    const std::string help = ParseCommandLine({"px-k31a-read", "--help"}).text;
    for (const char* option : {"-h, --help", "--version", "--list", "--device PATH", "--verbose"}) {
        SCOPED_TRACE(option);
        // An option counts only where it starts a line indented by two spaces and is followed by a
        // space, so a mention inside another sentence does not satisfy the check.
        EXPECT_NE(help.find("\n  " + std::string(option) + " "), std::string::npos);
        // An option the help names is one the parser accepts.
        const std::string name = std::string(option).substr(std::string(option).rfind("--"));
        QStringList arguments{"px-k31a-read",
                              QString::fromStdString(name.substr(0, name.find(' ')))};
        if (name.find(' ') != std::string::npos) arguments << QString::fromStdString(PATH);
        EXPECT_NE(ParseCommandLine(arguments).action, Action::UsageError);
    }
    // Each exit code, 128+N included, must appear as an entry on its own indented line.
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  128+N "}) {
        EXPECT_NE(help.find(code), std::string::npos) << code;
    }
    // rfind starting at position 0 matches only at the start, so the help must begin with the
    // usage line.
    EXPECT_EQ(help.rfind("Usage: px-k31a-read ", 0), 0u);
}

}  // namespace
