#pragma once
// A device on the platform's fake USB host that answers the command protocol through the
// virtual device's model (sim::DeviceSession), for tests that run the whole job in this process.

#include <cstdint>
#include <functional>
#include <memory>

#include "sim/memory_image.h"
#include "tests/support/fake_usb_host.h"

namespace pxtest {

// What the device does with one memory read request.
enum class MemoryRead {
    Answer,    // answers it from its memory
    Withhold,  // does not answer it
};

// Decides about one memory read request, and may act on `device` before that (unplug it, wait,
// stop answering altogether with an OnBulkOut of its own). Runs without the fake's lock held.
using MemoryReadAnswer = std::function<MemoryRead(pxtest::FakeUsbDevice& device,
                                                  std::uint32_t address, std::uint32_t length)>;

// A healthy device whose memory is `memory` (null: zeros everywhere, so nothing is stored in
// it); its memory reads are answered, or not, as `answerMemoryRead` decides. `onStatus` runs once
// the status acknowledgement is queued: the last step of the open.
void AnswerCommands(pxtest::FakeUsbDevice& device, std::function<void()> onStatus,
                    MemoryReadAnswer answerMemoryRead = nullptr,
                    std::shared_ptr<const sim::MemoryImage> memory = nullptr);

// A mutex that an earlier run left abandoned would add its report to the output under test.
void TakeOverAbandonedDriverMutex();

}  // namespace pxtest
