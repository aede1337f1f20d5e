#pragma once
// A device on the platform's fake USB host that answers the command protocol, for tests that
// run the whole job in this process.

#include <functional>

#include "tests/support/fake_usb_host.h"
#include "tests/support/scripted_usb.h"

namespace pxtest {

constexpr std::uint16_t VID = 0x1d7c;
constexpr std::uint16_t PID = 0x02b4;

// Answers one memory read request: queues the answer on `device` (or nothing: the device does
// not answer; or unplugs it). Runs without the fake's lock held.
using MemoryReadAnswer =
    std::function<void(pxtest::FakeUsbDevice& device, std::uint32_t address, std::uint32_t length)>;

// A healthy device whose memory reads as zeros (so nothing is stored in it), or as
// `answerMemoryRead` answers. `onStatus` runs once the status acknowledgement is queued: the
// last step of the open.
void AnswerCommands(pxtest::FakeUsbDevice& device, std::function<void()> onStatus,
                    MemoryReadAnswer answerMemoryRead = nullptr);

// A mutex that an earlier run left abandoned would add its report to the output under test.
void TakeOverAbandonedDriverMutex();

}  // namespace pxtest
