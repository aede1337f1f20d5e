#pragma once
// SetupAPI's device interface enumeration and CreateFileW's opening of an interface path, over
// the USB hosts. The Linux body's SetupAPI and CreateFileW answer with these, and on Windows
// so does the tests' fake behind the SDK's calls, so both systems' tests hold one behaviour.
// Each call sets the last error as its Windows namesake does; record sizes are those of the
// 64-bit Windows build.

#include <memory>
#include <string_view>

#include "platform/setupapi_calls.h"
#include "platform/usb_host/usb_host.h"

namespace platform {

// SetupDiGetClassDevsW for DIGCF_PRESENT | DIGCF_DEVICEINTERFACE and no enumerator: the
// interfaces of every host, taken when the set is made; other flags give ERROR_INVALID_FLAGS.
HDEVINFO GetInterfaceSet(const GUID* classGuid, PCWSTR enumerator, DWORD flags);
BOOL EnumInterfaceOfSet(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                        const GUID* interfaceClassGuid, DWORD memberIndex,
                        SP_DEVICE_INTERFACE_DATA* deviceInterfaceData);
BOOL GetInterfaceDetailOfSet(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                             SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                             DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData);
BOOL DestroyInterfaceSet(HDEVINFO deviceInfoSet);

// CreateFileW on a path of the interface path's form (LooksLikeInterfacePath): opens the
// interface of the host that lists it. A host that cannot be asked is skipped, so a device on
// another host still opens; its error is returned only when no host has the device, since the
// device may be behind it. ERROR_INVALID_PARAMETER for any disposition but OPEN_EXISTING.
DWORD OpenInterfacePath(std::u16string_view path, DWORD creationDisposition,
                        std::unique_ptr<UsbHostDevice>* device);

}  // namespace platform
