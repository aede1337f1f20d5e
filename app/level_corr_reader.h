#pragma once
// The one job: fetch the stored archive from the single attached device, unpack it and leave
// "PX-K31A.s2p" in the current directory.

#include <memory>
#include <string>

class CLevelCorrReader {
  public:
    CLevelCorrReader();
    ~CLevelCorrReader();
    CLevelCorrReader(const CLevelCorrReader&) = delete;
    CLevelCorrReader& operator=(const CLevelCorrReader&) = delete;

    // True only when this run produced "PX-K31A.s2p"; every failure has printed one line.
    // An empty devicePath reads the single attached device; any other reads the device with
    // that path (as discovery reports it), whatever else is attached.
    bool Run(const std::u16string& devicePath = std::u16string());

    // The exit code after a Run that produced nothing: 1, or 128 + the signal number when
    // the user interrupted the run (Ctrl-C, a closed terminal, a request to end).
    static int FailureExitCode();

  private:
    struct Private;
    std::unique_ptr<Private> d;
};
