/*
 * Connects a fake USB device to the virtual device model: each bulk OUT transfer is fed to a
 * DeviceSession under a lock, the model's whole reply is read back from its bulk IN pipe and
 * queued on the device, unless the model gives no reply or the test's callback withholds a memory
 * read. A Responder made per call is held by the handler, so the model lives as long as the
 * handler does. A second helper claims and then releases a named mutex that an earlier run may
 * have left abandoned.
 */
#include "tests/support/answering_device.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/kernel32.h"
#include "sim/device_model.h"
#include "wire/command_codec.h"
#include "wire/device_protocol.h"

namespace pxtest {
namespace {

namespace dw = wire::device;

// The model behind one fake device. The fake may call from any thread.
struct Responder {
    explicit Responder(std::shared_ptr<const sim::MemoryImage> memory)
        : model(sim::DeviceSettings{}, std::move(memory)), session(model) {}

    std::mutex lock;
    const sim::DeviceModel model;
    sim::DeviceSession session;
};

// Shared by every device that stores nothing: the model only reads it.
std::shared_ptr<const sim::MemoryImage> Zeros() {
    static const auto ZEROS =
        std::make_shared<const sim::MemoryImage>(0, std::vector<std::uint8_t>{});
    return ZEROS;
}

}  // namespace

void AnswerCommands(pxtest::FakeUsbDevice& device, std::function<void()> onStatus,
                    MemoryReadAnswer answerMemoryRead,
                    std::shared_ptr<const sim::MemoryImage> memory) {
    // A null memory falls back to one shared empty image, which the model only reads.
    auto responder = std::make_shared<Responder>(memory ? std::move(memory) : Zeros());
    device.OnBulkOut(
        [&device, responder, onStatus, answerMemoryRead](const std::vector<std::uint8_t>& sent) {
            const auto length = static_cast<std::uint32_t>(sent.size());
            std::vector<std::uint8_t> answer;
            {
                // The fake may call from any thread, and the session keeps state between OUT and
                // IN.
                std::lock_guard<std::mutex> guard(responder->lock);
                responder->session.BulkOut(dw::BULK_OUT_PIPE, sent.data(), length);
                // The whole answer in one transfer; the fake hands the host what fits its request.
                const sim::InTransfer in = responder->session.BulkIn(
                    dw::BULK_IN_PIPE, std::numeric_limits<std::uint32_t>::max());
                // With no reply from the model, nothing is queued, and the host's read gets no
                // data.
                if (in.status != sim::TransferStatus::Ok) return;  // the model does not answer
                answer.assign(in.data, in.data + in.length);
            }
            // The request is decoded after the lock is released, so answerMemoryRead may unplug,
            // wait or install a new handler without holding it.
            const auto read = wire::codec::DecodeMemoryRequest(sent.data(), sent.size());
            if (read && answerMemoryRead &&
                answerMemoryRead(device, read->address, read->length) == MemoryRead::Withhold)
                return;
            device.QueueIn(std::move(answer));
            // onStatus runs only after the answer is queued, so the status acknowledgement is
            // already there for the host when it runs.
            if (wire::codec::DecodeCommand(sent.data(), sent.size()) == dw::CMD_STATUS) onStatus();
        });
}

void TakeOverAbandonedDriverMutex() {
    HANDLE mutex = CreateMutexW(nullptr, 0, u"K31A_Read_Write");
    ASSERT_NE(mutex, nullptr);
    // A wait returning WAIT_ABANDONED also gives this thread ownership, so the mutex is released
    // in that case as well as after a normal wait.
    const DWORD waited = WaitForSingleObject(mutex, 10000);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
}

}  // namespace pxtest
