/*
 * Describes a 7-Zip run on stderr, but only when diagnostics are on. It reports the missing
 * program, a failed start, the exit code or an early end, then 7-Zip's last lines. NO_SEVEN_ZIP is
 * shared so the caller can print it even without --verbose.
 */
#include "app/seven_zip_diagnostics.h"

#include "platform/base/diagnostics.h"

const char* const NO_SEVEN_ZIP =
    "7-Zip: neither 7zz nor 7z in the absolute folders of PATH (Debian: apt install 7zip, or "
    "p7zip-full)";

void DiagnoseSevenZipRun(const SevenZipRun& run) {
    if (!platform::DiagnosticsEnabled()) return;
    if (run.program.isEmpty()) {
        platform::Diagnostic("%s", NO_SEVEN_ZIP);
        return;
    }
    // The program and its arguments are joined with single spaces and no quoting, then converted
    // to local 8-bit text for the printf-style call.
    const QByteArray command =
        (QStringList(run.program) + run.arguments).join(QLatin1Char(' ')).toLocal8Bit();
    if (!run.started) {
        platform::Diagnostic("7-Zip: could not start %s", command.constData());
        return;
    }
    // ended is false when the process was stopped before it finished, so there is no exit code to
    // show.
    if (run.ended) {
        platform::Diagnostic("7-Zip: %s exited with code %d", command.constData(), run.exitCode);
    } else {
        platform::Diagnostic("7-Zip: %s was ended before it finished", command.constData());
    }
    for (const QString& line : run.lastLines)
        platform::Diagnostic("7-Zip said: %s", line.toLocal8Bit().constData());
}
