#pragma once
// USB 2.0's descriptor numbers (chapter 9) as the device's descriptors carry them, and where
// their little-endian fields lie: the virtual device builds its descriptors with them, and the
// gadget reads its identity and endpoints back out of them.

#include <cstddef>
#include <cstdint>

namespace wire::usb {

// bDescriptorType
constexpr std::uint8_t DESC_DEVICE = 1;
constexpr std::uint8_t DESC_CONFIGURATION = 2;
constexpr std::uint8_t DESC_STRING = 3;
constexpr std::uint8_t DESC_INTERFACE = 4;
constexpr std::uint8_t DESC_ENDPOINT = 5;
constexpr std::uint8_t DESC_DEVICE_QUALIFIER = 6;

// An endpoint's bmAttributes for bulk transfers.
constexpr std::uint8_t ATTR_BULK = 0x02;

// The device descriptor's fields: idVendor, idProduct, bcdDevice.
constexpr std::size_t DEVICE_VENDOR_ID_AT = 8;
constexpr std::size_t DEVICE_PRODUCT_ID_AT = 10;
constexpr std::size_t DEVICE_BCD_DEVICE_AT = 12;
// The configuration descriptor's own length, before its interfaces.
constexpr std::size_t CONFIGURATION_HEADER_LENGTH = 9;
// An interface descriptor's iInterface, an endpoint descriptor's wMaxPacketSize.
constexpr std::size_t INTERFACE_STRING_AT = 8;
constexpr std::size_t ENDPOINT_MAX_PACKET_AT = 4;

}  // namespace wire::usb
