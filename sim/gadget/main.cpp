// px-k31a-gadget: the virtual device as a real USB gadget. The device model of px-k31a-sim is
// served through the kernel's FunctionFS on a UDC (dummy_hcd, say), so the device sits on this
// machine's own USB bus. Runs as root; serves until SIGTERM or SIGINT, then takes the gadget
// down again.
//
//   px-k31a-gadget --region0 FILE [--serial TEXT] [--udc NAME] [--name NAME]

#include <errno.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/blocked_stop_signals.h"
#include "sim/device_model.h"
#include "sim/gadget/endpoint_server.h"
#include "sim/gadget/functionfs_blobs.h"
#include "sim/gadget/gadget_tree.h"
#include "sim/memory_files.h"
#include "sim/sim_options.h"
#include "sim/unique_fd.h"
#include "wire/byte_order.h"
#include "wire/device_protocol.h"
#include "wire/usb_descriptors.h"

namespace {

using sim::UniqueFd;

using sim::EXIT_BAD_INPUT;
constexpr const char* CONFIGFS = "/sys/kernel/config";

int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "px-k31a-gadget: %s\n", message.c_str());
    return code;
}

struct Options {
    std::string region0;
    std::string serial = "SIM00001";
    std::string udc;
    std::string name = "px-k31a";
};

bool Parse(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* value = arg == "--region0"  ? &o->region0
                             : arg == "--serial" ? &o->serial
                             : arg == "--udc"    ? &o->udc
                             : arg == "--name"   ? &o->name
                                                 : nullptr;
        if (value == nullptr || i + 1 >= argc) {
            *error =
                "usage: px-k31a-gadget --region0 FILE [--serial TEXT] [--udc NAME] "
                "[--name NAME]";
            return false;
        }
        *value = argv[++i];
    }
    if (o->region0.empty()) {
        *error = "--region0 FILE is needed";
        return false;
    }
    if (o->name.empty() || o->name.find('/') != std::string::npos || o->name[0] == '.') {
        *error = "--name: a plain name";
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Requests on ep0 that FunctionFS hands to the function: the device has none of its own, so
// each is refused with a stall (I/O against the request's direction).
void Refuse(int ep0, const usb_ctrlrequest& setup) {
    std::uint8_t none = 0;
    // The call fails by design (that is the stall); its result says nothing more.
    const ssize_t stalled =
        (setup.bRequestType & USB_DIR_IN) != 0 ? ::read(ep0, &none, 0) : ::write(ep0, &none, 0);
    static_cast<void>(stalled);
}

void IgnoreSignal(int) {}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stopSignals = sim::BlockStopSignals();
    struct sigaction wake {};
    wake.sa_handler = IgnoreSignal;  // no SA_RESTART: it ends a blocked endpoint read
    sigaction(SIGUSR1, &wake, nullptr);

    Options options;
    std::string error;
    if (!Parse(argc, argv, &options, &error)) {
        return Fail(EXIT_BAD_INPUT, error);
    }
    sim::SimOptions simOptions;
    simOptions.regionFiles[0] = options.region0;
    auto memory = std::make_shared<sim::MemoryImage>();
    if (!sim::LoadMemory(simOptions, memory.get(), &error)) {
        return Fail(EXIT_BAD_INPUT, error);
    }
    sim::DeviceSettings settings;
    settings.serial = options.serial;
    const sim::DeviceModel model(settings, memory);
    const std::vector<std::uint8_t>& device = model.DeviceDescriptor();
    sim::gadget::GadgetIdentity identity;
    identity.vendorId = wire::GetLe16(&device[wire::usb::DEVICE_VENDOR_ID_AT]);
    identity.productId = wire::GetLe16(&device[wire::usb::DEVICE_PRODUCT_ID_AT]);
    identity.bcdDevice = wire::GetLe16(&device[wire::usb::DEVICE_BCD_DEVICE_AT]);
    identity.manufacturer = sim::gadget::StringText(model, wire::device::STRING_MANUFACTURER);
    identity.product = sim::gadget::StringText(model, wire::device::STRING_PRODUCT);
    identity.serial = sim::gadget::StringText(model, wire::device::STRING_SERIAL);

    const std::string udc = options.udc.empty() ? sim::gadget::FirstUdc() : options.udc;
    if (udc.empty()) {
        return Fail(1, "no USB device controller (load dummy_hcd, for one)");
    }
    struct stat st {};
    if (::stat((std::string(CONFIGFS) + "/usb_gadget").c_str(), &st) != 0 &&
        ::mount("configfs", CONFIGFS, "configfs", 0, nullptr) != 0) {
        return Fail(1, std::string("configfs: ") + ::strerror(errno));
    }

    sim::gadget::GadgetTree tree(CONFIGFS, options.name, "/run/px-k31a-gadget-" + options.name);
    if (!tree.Create(identity, &error)) {
        return Fail(1, error);
    }
    UniqueFd ep0(::open(tree.EndpointFile("ep0").c_str(), O_RDWR | O_CLOEXEC));
    if (!ep0.Valid() || !WriteAll(ep0.Get(), sim::gadget::FunctionFsDescriptors(model)) ||
        !WriteAll(ep0.Get(), sim::gadget::FunctionFsStrings())) {
        return Fail(1, std::string("FunctionFS ep0: ") + ::strerror(errno));
    }
    // Only now do the endpoint files exist, named in descriptor order.
    const std::vector<std::uint8_t> addresses = sim::gadget::EndpointAddresses(model);
    UniqueFd in;
    UniqueFd out;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        UniqueFd& fd = (addresses[i] & USB_DIR_IN) != 0 ? in : out;
        const std::string file = tree.EndpointFile("ep" + std::to_string(i + 1));
        fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.Valid()) {
            return Fail(1, file + ": " + ::strerror(errno));
        }
    }
    UniqueFd stopFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!stopFd.Valid() || !in.Valid() || !out.Valid()) {
        return Fail(1, "set-up failed");
    }
    sim::gadget::EndpointServer server(model, in.Get(), out.Get());
    server.Start();
    if (!tree.Bind(udc, &error)) {
        server.Stop();
        return Fail(1, error);
    }
    std::printf("px-k31a-gadget ready on %s serial %s\n", udc.c_str(), identity.serial.c_str());
    std::fflush(stdout);

    for (;;) {
        pollfd fds[2] = {{ep0.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        usb_functionfs_event events[4];
        const ssize_t got = ::read(ep0.Get(), events, sizeof events);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            break;
        }
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof events[0]); ++i) {
            if (events[i].type == FUNCTIONFS_DISABLE) {
                // usbip bind unconfigures the device, a detach resets it.
                server.Reset();
            } else if (events[i].type == FUNCTIONFS_SETUP) {
                Refuse(ep0.Get(), events[i].u.setup);
            }
        }
    }
    // Unbinding ends every blocked endpoint read and write; then the threads can go.
    tree.Unbind();
    server.Stop();
    return 0;
}
