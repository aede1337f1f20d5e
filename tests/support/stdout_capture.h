#pragma once
// Captures what this process writes to stdout (narrow and wide prints alike) between
// construction and Take(), byte for byte.

#include <gtest/gtest.h>

#include <string>

namespace pxtest {

class StdoutCapture {
  public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken) ::testing::internal::GetCapturedStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Flushes the C streams and returns everything written since construction.
    std::string Take() {
        taken = true;
        return ::testing::internal::GetCapturedStdout();
    }

  private:
    bool taken = false;
};

}  // namespace pxtest
