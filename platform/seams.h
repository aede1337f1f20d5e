#pragma once
// Every place where the platform layer defers to the program it is linked into, in one header,
// one block per concern: the USB hosts, the user's place for state, releases, the folder walk.
// The shipped programs link px_platform_seams (platform/linux/shipped_seams.cpp; on Windows
// nothing): this machine's USB and the USBIP_SERVERS hosts, the user's own folder for named
// mutexes, releases that report what happened, a folder walk that nobody watches. The tests link
// tests/support's px_test_seams instead, which can replace the hosts, move the mutex folder,
// make a release report a failure that a test cannot cause otherwise, and swap names between a
// walk's steps. Every program that links px_platform names one of the two (px_use_seams in
// cmake/PxSeams.cmake).

#include <string>
#include <vector>

#include "platform/windows_types.h"

namespace platform {

// --- The USB hosts (usb_host/) ---

class UsbHost;

// The hosts that SetupAPI and CreateFileW ask, in enumeration order: the system's own
// (DefaultUsbHosts) in the shipped programs, the ones a test installed in the tests.
std::vector<UsbHost*> UsbHosts();

#ifndef _WIN32
// --- The user's place for state (base/linux/mutex_directory.h) ---

struct MutexDirectory;

// The folder that named mutexes (and folder locks) live in for this program: the user's own
// (OpenUsersMutexDirectory, mutex_directory.h) in the shipped programs.
DWORD OpenMutexDirectory(MutexDirectory* directory);

// --- Releases (linux/, kernel objects and file mappings) ---

// The releases whose failure a caller must see but cannot cause on demand (a file system that
// fails to write pages back).
enum class ReleaseCall { UnmapViewOfFile, CloseHandle };

// Asked after `call` released what it was given: the error it is to report instead of success
// (ERROR_SUCCESS: none). The release has happened either way, as a close() that fails has freed
// the descriptor anyway.
DWORD ReleaseOutcome(ReleaseCall call);

// --- The folder walk (services/linux/) ---
// Declared here beside the other seams, not in the walk's own header: the shipped programs'
// seams are one target of the Linux body, which would otherwise include the services' body.

// The steps of the folder work between which another user could swap a name: opening the folder
// `name` just made in `folder`, opening a listed folder `name` in `folder`, going up from
// `folder` after emptying its child `name`, removing the emptied folder `name` from `folder`;
// and the one between which another run could remove or replace a lock file: locking the lock
// file `name` just opened in the private place `folder`.
enum class WalkStep { OpenCreated, OpenFolder, GoUp, RemoveFolder, LockOpened };

// Told just before each such step; the shipped programs do nothing, a test swaps names there.
void BeforeWalkStep(WalkStep step, int folder, const std::string& name);
#endif

}  // namespace platform
