// px-k31a-sim: the virtual device. Thin main: options, memory, devices, then the server until
// SIGTERM or SIGINT.

#include <signal.h>
#include <sys/signalfd.h>

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/blocked_stop_signals.h"
#include "sim/device_registry.h"
#include "sim/listen_address.h"
#include "sim/memory_files.h"
#include "sim/sim_options.h"
#include "sim/unique_fd.h"
#include "sim/usbip_server.h"

namespace {

using sim::EXIT_BAD_INPUT;

// Prints the message with the program's name to stderr and passes the exit code through, so
// callers can write return Fail(...).
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "px-k31a-sim: %s\n", message.c_str());
    return code;
}

// Makes one ExportedDevice per --devices, all on bus 1 and all sharing one memory image. Each gets
// its own model, whose settings differ only in the serial. For 3 devices with serial SIM00001 the
// result is serials SIM00001, SIM00001-2, SIM00001-3 and bus ids 1-1, 1-2, 1-3.
std::vector<sim::ExportedDevice> MakeDevices(const sim::SimOptions& options,
                                             std::shared_ptr<const sim::MemoryImage> memory) {
    std::vector<sim::ExportedDevice> devices;
    for (int i = 0; i < options.devices; ++i) {
        sim::DeviceSettings settings = options.device;
        settings.serial = sim::SerialOf(options.device.serial, i);
        sim::ExportedDevice d;
        d.model = std::make_shared<const sim::DeviceModel>(std::move(settings), memory);
        d.busnum = 1;
        d.devnum = static_cast<std::uint32_t>(i + 1);
        // --bus-id replaces only the first device's bus id; the others keep "1-" plus their
        // devnum.
        d.busid = i == 0 && !options.firstBusid.empty() ? options.firstBusid
                                                        : "1-" + std::to_string(d.devnum);
        devices.push_back(std::move(d));
    }
    return devices;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that the signals reach only the signalfd below.
    const sigset_t stopSignals = sim::BlockStopSignals();
    // With SIGPIPE ignored, a write to a socket the host has closed fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("px-k31a-sim");
    QCoreApplication::setApplicationVersion(PX_VERSION);

    sim::SimOptions options;
    std::string text;
    switch (sim::ParseOptions(QCoreApplication::arguments(), &options, &text)) {
        // Help and version text go to stdout, and the program exits 0 without loading anything.
        case sim::ParseOutcome::ShowText:
            std::fputs(text.c_str(), stdout);
            return 0;
        case sim::ParseOutcome::Error:
            return Fail(EXIT_BAD_INPUT, text);
        case sim::ParseOutcome::Run:
            break;
    }

    auto memory = std::make_shared<sim::MemoryImage>();
    if (!sim::LoadMemory(options, memory.get(), &text)) {
        return Fail(EXIT_BAD_INPUT, text);
    }
    // The memory is moved into the devices, which share it read-only from here on.
    sim::DeviceRegistry registry(MakeDevices(options, std::move(memory)), options.sharedImport);

    // The stop signals are already blocked, so they stay pending and are read from this descriptor
    // instead of running a handler.
    sim::UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!stopFd.Valid()) {
        return Fail(1, "signalfd failed");
    }
    sim::Listener listener;
    if (!listener.Open(options.listen, &text)) {
        return Fail(1, text);
    }

    std::string busids;
    for (const sim::ExportedDevice& d : registry.Devices()) {
        busids += (busids.empty() ? "" : ",") + d.busid;
    }
    // Printed only once the socket listens, so a client that waits for this line can connect at
    // once. The flush matters because stdout to a pipe is fully buffered.
    std::printf("px-k31a-sim ready on %s devices %s\n", listener.Text().c_str(), busids.c_str());
    std::fflush(stdout);

    sim::UsbipServer server(registry, listener);
    return server.Run(stopFd.Get()) ? 0 : 1;
}
