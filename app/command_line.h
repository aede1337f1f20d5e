#pragma once
// px-k31a-read's command line. Without arguments the tool does its one job on the single
// attached device.

#include <QStringList>
#include <string>

struct CommandLine {
    enum class Action {
        Fetch,       // the job, on devicePath or on the single attached device
        List,        // print the attached devices
        ShowText,    // --help or --version: print text to stdout, exit 0
        UsageError,  // print text (one line with a hint to --help) to stderr, exit 2
    };
    Action action = Action::Fetch;
    std::u16string devicePath;  // empty: the single attached device
    bool verbose = false;
    std::string text;
};

// The exit code for a command line that was not understood.
constexpr int EXIT_USAGE = 2;

// arguments[0] is the program as started; the rest are its arguments.
CommandLine ParseCommandLine(const QStringList& arguments);
