#pragma once
// --list: the attached devices of the supported kind, as discovery finds them.

// Prints one line per device to stdout: its path, then a tab and what the path tells about the
// device (serial number, USB port, USB/IP server) where it tells something. Opens no device.
void PrintDeviceList();
