#include "tests/support/mount_namespace.h"

#include <QProcess>

#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"

namespace pxtest {

std::string WhyNoMountNamespace() {
    static const std::string WHY = [] {
        const int PROBE_TIMEOUT_MS = WithSlackMs(60000);
        TempDir probe;
        if (!probe.Made()) return "no temporary folder: " + probe.Error();
        QProcess unshare;
        unshare.setProcessChannelMode(QProcess::MergedChannels);
        unshare.start("unshare",
                      {"-rm", "/bin/sh", "-c", R"(mount -t tmpfs -o size=4k px-k31a-probe "$1")",
                       "sh", probe.QPath()});
        if (!unshare.waitForFinished(PROBE_TIMEOUT_MS)) return std::string("unshare did not run");
        if (unshare.exitStatus() == QProcess::NormalExit && unshare.exitCode() == 0)
            return std::string();
        return "unshare -rm with a tmpfs failed: " + unshare.readAll().trimmed().toStdString();
    }();
    return WHY;
}

}  // namespace pxtest
