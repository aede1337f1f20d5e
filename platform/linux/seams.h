#pragma once
// Where the Linux body defers to the program it is linked into. The shipped programs link
// px_platform_seams (seams.cpp): this machine's USB and the USBIP_SERVERS hosts, the user's own
// folder for named mutexes, and releases that report what happened. The tests link
// tests/support's px_test_seams instead, which can replace the hosts, move the mutex folder and
// make a release report a failure that a test cannot cause otherwise. Every program that links
// px_platform links exactly one of the two.
//
// Declared here besides those: UsbHosts() (platform/usb_hosts/usb_host.h) and
// OpenMutexDirectory() (mutex_directory.h).

#include <string>

#include "platform/windows_types.h"

namespace platform {

// The releases whose failure a caller must see but cannot cause on demand (a file system that
// fails to write pages back).
enum class ReleaseCall { UnmapViewOfFile, CloseHandle };

// Asked after `call` released what it was given: the error it is to report instead of success
// (ERROR_SUCCESS: none). The release has happened either way, as a close() that fails has freed
// the descriptor anyway.
DWORD ReleaseOutcome(ReleaseCall call);

// The steps of the folder work between which another user could swap a name: opening the folder
// `name` just made in `folder`, opening a listed folder `name` in `folder`, going up from
// `folder` after emptying its child `name`, removing the emptied folder `name` from `folder`.
enum class WalkStep { OpenCreated, OpenFolder, GoUp, RemoveFolder };

// Told just before each such step; the shipped programs do nothing, a test swaps names there.
void BeforeWalkStep(WalkStep step, int folder, const std::string& name);

}  // namespace platform
