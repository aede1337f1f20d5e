#pragma once
// What the gadget writes to FunctionFS's ep0 and to configfs, taken from the device model, so
// that the gadget on a real bus is the very device px-k31a-sim serves over USB/IP.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_model.h"

namespace sim::gadget {

// The descriptor blob (V2 header, full- and high-speed sets) of the model's first interface
// and its endpoints, in the model's order: the UDC hands out endpoint addresses in that order,
// and FunctionFS names the endpoint files ep1, ep2, ... the same way. The interface gets no
// string of its own. Empty when the model has no interface.
std::vector<std::uint8_t> FunctionFsDescriptors(const DeviceModel& model);

// The strings blob: no strings, no languages.
std::vector<std::uint8_t> FunctionFsStrings();

// String descriptor `index` of the device as plain text (its characters are ASCII).
std::string StringText(const DeviceModel& model, std::uint8_t index);

// The endpoint addresses of the model's first interface, in descriptor order.
std::vector<std::uint8_t> EndpointAddresses(const DeviceModel& model);

}  // namespace sim::gadget
