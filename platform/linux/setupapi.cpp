// SetupAPI on Linux: device interface enumeration over the USB hosts, as
// platform/common/usb_calls/device_interfaces.h describes it.

#include "platform/common/usb_calls/device_interfaces.h"
#include "platform/setupapi_calls.h"

// The class GUID, enumerator and flags go to platform::GetInterfaceSet, whose set handle is
// returned as is; the parent window is not passed on.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND /*parent*/,
                              DWORD flags) {
    return platform::GetInterfaceSet(classGuid, enumerator, flags);
}

// All arguments go unchanged to platform::EnumInterfaceOfSet, so the memberIndex walk from zero
// until FALSE depends on that call.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData) {
    return platform::EnumInterfaceOfSet(deviceInfoSet, deviceInfoData, interfaceClassGuid,
                                        memberIndex, deviceInterfaceData);
}

// The two-call pattern, first without a buffer to learn *requiredSize and then with one that
// large, rests on platform::GetInterfaceDetailOfSet.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet,
                                      SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData) {
    return platform::GetInterfaceDetailOfSet(
        deviceInfoSet, deviceInterfaceData, deviceInterfaceDetailData,
        deviceInterfaceDetailDataSize, requiredSize, deviceInfoData);
}

// The handle from SetupDiGetClassDevsW goes to platform::DestroyInterfaceSet, and its result is
// returned.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    return platform::DestroyInterfaceSet(deviceInfoSet);
}
