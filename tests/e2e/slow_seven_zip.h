#pragma once
// A 7z for end-to-end tests that holds the run in its unpack step: it writes a partial file
// into its output folder, says that it started (with its process id), waits until the test
// releases it (at most 30 s), then hands over to the real 7z. It stands in an absolute folder
// that the test puts first on PATH.

#include <QString>

#include "tests/support/temp_dir.h"

namespace pxtest {

class SlowSevenZip {
  public:
    SlowSevenZip();
    // Empty when the stand-in is ready; else what went wrong.
    const QString& Error() const { return error; }

    // PATH with the stand-in's folder first.
    QString PathValue() const;
    // Waits (bounded) until the stand-in has started; its process id, or 0 on time-out.
    qint64 WaitUntilStarted(int timeoutMs) const;
    // Lets a waiting stand-in go on to the real 7z.
    void Release() const;
    // True when no process with this id exists any more, waiting for it at most timeoutMs.
    static bool GoneWithin(qint64 pid, int timeoutMs);

  private:
    TempDir dir;
    QString error;
};

}  // namespace pxtest
