#pragma once
// A fake USB host installed as the only host for the length of one test.

#include <gtest/gtest.h>

#include "tests/support/fake_usb_host.h"
#include "wire/device_protocol.h"

namespace pxtest {

class FakeUsbTest : public ::testing::Test {
  protected:
    static constexpr std::uint16_t VID = wire::device::VENDOR_ID;
    static constexpr std::uint16_t PID = wire::device::PRODUCT_ID;

    pxtest::FakeUsbHost host;
    pxtest::ScopedUsbHosts hosts{{&host}};
};

}  // namespace pxtest
