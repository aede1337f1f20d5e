/*
 * Builds and tears down a configfs USB gadget with one FunctionFS function. Create first clears
 * any leftovers, then writes the identity and English strings. It then makes the configuration and
 * function directories, links the function into the configuration and mounts functionfs on
 * mountDir. Bind and Unbind write to the gadget's UDC file. Remove undoes Create in reverse and
 * ignores failures, so it can run on a partial or absent tree. FirstUdc names the first controller
 * in sorted order.
 */
#include "sim/gadget/gadget_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/unique_fd.h"

namespace sim::gadget {
namespace {

constexpr const char* CONFIG = "configs/c.1";
constexpr const char* STRINGS = "strings/0x409";

// Succeeds only when the whole text goes in one write; a null error skips the message.
bool WriteText(const std::string& path, const std::string& text, std::string* error) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.Valid() &&
        ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        return true;
    }
    if (error != nullptr) {
        *error = path + ": " + ::strerror(errno);
    }
    return false;
}

bool MakeDir(const std::string& path, std::string* error) {
    // An existing directory counts as made, so Create works on a tree left in place; unlike
    // WriteText, error must not be null here.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        return true;
    }
    *error = path + ": " + ::strerror(errno);
    return false;
}

std::string Hex(std::uint16_t value) {
    // "0x", four digits and the terminator fit in 8 bytes: 4660 gives "0x1234".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

GadgetTree::GadgetTree(std::string configfsRoot, std::string gadgetName, std::string ffsMount)
    : configfs(std::move(configfsRoot)),
      name(std::move(gadgetName)),
      mountDir(std::move(ffsMount)) {}

GadgetTree::~GadgetTree() { Remove(); }

// With configfs "/sys/kernel/config" and name "sim", the gadget is
// "/sys/kernel/config/usb_gadget/sim", the function ".../functions/ffs.sim" and the link
// ".../configs/c.1/ffs.sim".
std::string GadgetTree::Gadget() const { return configfs + "/usb_gadget/" + name; }
std::string GadgetTree::Function() const { return Gadget() + "/functions/ffs." + name; }
std::string GadgetTree::Link() const { return Gadget() + "/" + CONFIG + "/ffs." + name; }
std::string GadgetTree::EndpointFile(const std::string& file) const {
    return mountDir + "/" + file;
}

bool GadgetTree::Create(const GadgetIdentity& id, std::string* error) {
    // What a gadget of this name that was killed left behind goes first.
    Remove();
    const std::string g = Gadget();
    if (!MakeDir(configfs + "/usb_gadget", error) || !MakeDir(g, error)) {
        return false;
    }
    // Stops at the first failure and leaves its message in error; whatever was made stays for
    // Remove.
    const bool made = WriteText(g + "/idVendor", Hex(id.vendorId), error) &&
                      WriteText(g + "/idProduct", Hex(id.productId), error) &&
                      WriteText(g + "/bcdDevice", Hex(id.bcdDevice), error) &&
                      WriteText(g + "/bcdUSB", "0x0200", error) &&
                      MakeDir(g + "/" + STRINGS, error) &&
                      WriteText(g + "/" + STRINGS + "/serialnumber", id.serial, error) &&
                      WriteText(g + "/" + STRINGS + "/manufacturer", id.manufacturer, error) &&
                      WriteText(g + "/" + STRINGS + "/product", id.product, error) &&
                      MakeDir(g + "/" + CONFIG, error) && MakeDir(Function(), error);
    if (!made) {
        return false;
    }
    // An existing link is accepted, as existing directories are.
    if (::symlink(Function().c_str(), Link().c_str()) != 0 && errno != EEXIST) {
        *error = Link() + ": " + ::strerror(errno);
        return false;
    }
    if (!MakeDir(mountDir, error)) {
        return false;
    }
    // The mount source is the gadget name, which is the function instance name after "ffs.", so
    // this mount serves that function's ep0 and endpoint files.
    if (::mount(name.c_str(), mountDir.c_str(), "functionfs", 0, nullptr) != 0) {
        *error = "mount functionfs on " + mountDir + ": " + ::strerror(errno);
        return false;
    }
    return true;
}

bool GadgetTree::Bind(const std::string& udc, std::string* error) {
    return WriteText(Gadget() + "/UDC", udc, error);
}

void GadgetTree::Unbind() {
    // An unbound gadget refuses the empty name; that changes nothing.
    WriteText(Gadget() + "/UDC", "\n", nullptr);
}

void GadgetTree::Remove() {
    const std::string g = Gadget();
    struct stat st {};
    // Unbinding is tried only while the gadget directory exists, since the UDC file lives inside
    // it.
    if (::stat(g.c_str(), &st) == 0) {
        Unbind();
    }
    ::umount2(mountDir.c_str(), MNT_DETACH);
    ::rmdir(mountDir.c_str());
    ::unlink(Link().c_str());
    // Children go before parents because rmdir refuses a non-empty directory, and the link goes
    // before these because it points at the function.
    for (const std::string& dir :
         {g + "/" + CONFIG + "/" + STRINGS, g + "/" + CONFIG, Function(), g + "/" + STRINGS, g}) {
        ::rmdir(dir.c_str());
    }
}

std::string FirstUdc() {
    std::vector<std::string> names;
    // Without the controller class directory the result is the empty name.
    if (DIR* dir = ::opendir("/sys/class/udc")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    // readdir returns entries in no set order, so sorting makes the choice the same on every run.
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

}  // namespace sim::gadget
