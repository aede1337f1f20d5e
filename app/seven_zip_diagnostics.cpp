#include "app/seven_zip_diagnostics.h"

#include "platform/diagnostics.h"

void DiagnoseSevenZipRun(const SevenZipRun& run) {
    if (!platform::DiagnosticsEnabled()) return;
    if (run.program.isEmpty()) {
        platform::Diagnostic(
            "7-Zip: no 7z program in the absolute folders of PATH "
            "(Debian: apt install p7zip-full)");
        return;
    }
    const QByteArray command =
        (QStringList(run.program) + run.arguments).join(QLatin1Char(' ')).toLocal8Bit();
    if (!run.started) {
        platform::Diagnostic("7-Zip: could not start %s", command.constData());
        return;
    }
    if (run.ended) {
        platform::Diagnostic("7-Zip: %s exited with code %d", command.constData(), run.exitCode);
    } else {
        platform::Diagnostic("7-Zip: %s was ended before it finished", command.constData());
    }
    for (const QString& line : run.lastLines)
        platform::Diagnostic("7-Zip said: %s", line.toLocal8Bit().constData());
}
