#pragma once
// The gadget's tree in configfs (usb_gadget/<name>) with one FunctionFS function, its
// functionfs mount, and the binding to a UDC. Made in the order the kernel needs, removed in
// reverse; a tree or mount that a killed gadget left behind is removed first.

#include <cstdint>
#include <string>

namespace sim::gadget {

struct GadgetIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

class GadgetTree {
  public:
    // `name`: the gadget's and the function's name; `mountDir`: where functionfs is mounted.
    GadgetTree(std::string configfs, std::string name, std::string mountDir);
    ~GadgetTree();
    GadgetTree(const GadgetTree&) = delete;
    GadgetTree& operator=(const GadgetTree&) = delete;

    // Makes the tree and mounts functionfs; then ep0 exists. False with *error.
    bool Create(const GadgetIdentity& identity, std::string* error);
    // The functionfs file `name` ("ep0", "ep1", ...).
    std::string EndpointFile(const std::string& name) const;
    // Binds to the UDC; only after ep0 has the descriptors (before: EBUSY).
    bool Bind(const std::string& udc, std::string* error);
    // Unbinds: every blocked endpoint read or write returns ESHUTDOWN.
    void Unbind();
    // Unbinds, unmounts and removes the tree, as far as it was made.
    void Remove();

  private:
    std::string Gadget() const;
    std::string Function() const;
    std::string Link() const;

    const std::string configfs;
    const std::string name;
    const std::string mountDir;
};

// The first UDC of the machine (names sorted), empty when there is none.
std::string FirstUdc();

}  // namespace sim::gadget
