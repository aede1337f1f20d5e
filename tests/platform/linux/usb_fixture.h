#pragma once
// A fake USB host installed as the only host for the length of one test.

#include <gtest/gtest.h>

#include "tests/support/fake_usb_host.h"

namespace pxtest {

class FakeUsbTest : public ::testing::Test {
  protected:
    static constexpr std::uint16_t K_VID = 0x1d7c;
    static constexpr std::uint16_t K_PID = 0x02b4;

    pxtest::FakeUsbHost host;
    pxtest::ScopedUsbHosts hosts{{&host}};
};

}  // namespace pxtest
