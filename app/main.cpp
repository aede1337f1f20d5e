#include <QStringList>
#include <cstdio>

#include "app/command_line.h"
#include "app/device_list.h"
#include "app/level_corr_reader.h"
#include "platform/base/diagnostics.h"
#include "platform/console_control.h"

// No QCoreApplication: nothing here needs its event loop, and its constructor would set the C
// library's locale from the environment, which changes its character rules and Qt's conversion
// of file names.
int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = ParseCommandLine(arguments);
    switch (commandLine.action) {
        case CommandLine::Action::ShowText:
            std::fputs(commandLine.text.c_str(), stdout);
            return 0;
        case CommandLine::Action::UsageError:
            std::fputs(commandLine.text.c_str(), stderr);
            return EXIT_USAGE;
        case CommandLine::Action::List:
        case CommandLine::Action::Fetch:
            break;
    }
    platform::EnableNotices("px-k31a-read");
    if (commandLine.verbose) platform::EnableDiagnostics("px-k31a-read");
    if (commandLine.action == CommandLine::Action::List) {
        PrintDeviceList();
        return 0;
    }

    bool produced = false;
    {
        CLevelCorrReader reader;
        produced = reader.Run(commandLine.devicePath);
    }
    if (produced) std::printf("PX-K31A.s2p in current folder");
    // A shell stops its script on Ctrl-C only when the run ended by the signal itself.
    if (!produced) platform::EndByConsoleControlEvent();
    return produced ? 0 : CLevelCorrReader::FailureExitCode();
}
