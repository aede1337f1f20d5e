#include "tests/support/answering_device.h"

#include <gtest/gtest.h>

#include "platform/kernel32.h"
#include "wire/device_protocol.h"

namespace pxtest {
namespace {

namespace dw = wire::device;

std::uint32_t Field(const Bytes& sent, std::size_t i) {
    return static_cast<std::uint32_t>(sent[4 * i]) | sent[4 * i + 1] << 8 | sent[4 * i + 2] << 16 |
           static_cast<std::uint32_t>(sent[4 * i + 3]) << 24;
}

}  // namespace

void AnswerCommands(pxtest::FakeUsbDevice& device, std::function<void()> onStatus,
                    MemoryReadAnswer answerMemoryRead) {
    device.OnBulkOut([&device, onStatus, answerMemoryRead](const Bytes& sent) {
        if (sent.size() == 8 && Field(sent, 0) == dw::CMD_VERSION) {
            device.QueueIn(Le32s({dw::VERSION_ECHO, 4}));
        } else if (sent.size() == 8 && Field(sent, 0) == dw::CMD_STATUS) {
            device.QueueIn(Le32s({dw::STATUS_ACK}));
            onStatus();
        } else if (sent.size() == 12 && Field(sent, 0) == dw::CMD_READ_MEMORY) {
            if (answerMemoryRead) {
                answerMemoryRead(device, Field(sent, 1), Field(sent, 2));
            } else {
                device.QueueIn(Bytes(Field(sent, 2)));
            }
        }
    });
}

void TakeOverAbandonedDriverMutex() {
    HANDLE mutex = CreateMutexW(nullptr, 0, u"K31A_Read_Write");
    ASSERT_NE(mutex, nullptr);
    const DWORD waited = WaitForSingleObject(mutex, 10000);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
}

}  // namespace pxtest
