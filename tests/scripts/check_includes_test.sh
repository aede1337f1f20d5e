#!/usr/bin/env bash
# Plants one file at a time in an otherwise empty tree and runs scripts/check-includes on it:
# an include along the arrows passes, each wrong one fails with a line that names the file;
# then the same for the targets' links, and a table that the check holds to itself.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

failures=0
# file | its one line | what the check must say ("" when it must pass)
cases=(
  'app/job.cpp|#include "platform/kernel32.h"|'
  'app/job.cpp|#include "platform/linux/named_mutex.h"|app/job.cpp:1: includes platform/linux/named_mutex.h, but app/ may not use platform/linux/'
  'app/job.cpp|#include <QString>|'
  'usb/driver.cpp|#include "wire/device_protocol.h"|'
  'usb/driver.cpp|#include <vector>|'
  'usb/driver.cpp|#include "app/main.h"|usb/driver.cpp:1: includes app/main.h, but usb/ may not use app/'
  'usb/driver.cpp|#  include "app/main.h"|usb/driver.cpp:1: includes app/main.h, but usb/ may not use app/'
  'usb/driver.cpp| #include "sim/device_model.h"|usb/driver.cpp:1: includes sim/device_model.h, but usb/ may not use sim/'
  'usb/driver.cpp|#include <linux/usbdevice_fs.h>|usb/driver.cpp:1: includes the system header <linux/usbdevice_fs.h> (posix), which usb/ may not'
  'usb/driver.cpp|#include <netdb.h>|usb/driver.cpp:1: includes the system header <netdb.h> (posix), which usb/ may not'
  'usb/driver.cpp|#include <winbase.h>|usb/driver.cpp:1: includes the system header <winbase.h> (sdk), which usb/ may not'
  'usb/driver.cpp|#include <errno.h>|usb/driver.cpp:1: includes the system header <errno.h> (posix), which usb/ may not'
  'usb/driver.cpp|#include <QString>|usb/driver.cpp:1: includes the system header <QString> (qt), which usb/ may not'
  'memory/save.cpp|#include <unistd.h>|memory/save.cpp:1: includes the system header <unistd.h> (posix), which memory/ may not'
  'archive/tree_linux.cpp|#include <unistd.h>|archive/tree_linux.cpp:1: includes the system header <unistd.h> (posix), which archive/ may not'
  'archive/tree.cpp|#include "platform/services/folders.h"|'
  'archive/tree.cpp|#include "platform/services/linux/folder_walk.h"|archive/tree.cpp:1: includes platform/services/linux/folder_walk.h, but archive/ may not use platform/services/linux/'
  # The three rooms of the platform layer: the services and the USB host stack reach the
  # Windows-API stand-in's face and the floor below the rooms, never its bodies or each other.
  'usb/driver.cpp|#include "platform/services/folders.h"|usb/driver.cpp:1: includes platform/services/folders.h, but usb/ may not use platform/services/'
  'platform/services/linux/walk.cpp|#include "platform/base/linux/unique_fd.h"|'
  'platform/services/linux/walk.cpp|#include "platform/seams.h"|'
  'platform/services/linux/walk.cpp|#include "platform/linux/named_mutex.h"|platform/services/linux/walk.cpp:1: includes platform/linux/named_mutex.h, but platform/services/linux/ may not use platform/linux/'
  'platform/services/linux/walk.cpp|#include "platform/usb_host/usb_host.h"|platform/services/linux/walk.cpp:1: includes platform/usb_host/usb_host.h, but platform/services/linux/ may not use platform/usb_host/'
  'platform/services/windows/walk.cpp|#include <windows.h>|'
  'platform/services/folders.h|#include <unistd.h>|platform/services/folders.h:1: includes the system header <unistd.h> (posix), which platform/services/ may not'
  'platform/usb_host/paths.cpp|#include "platform/services/folders.h"|platform/usb_host/paths.cpp:1: includes platform/services/folders.h, but platform/usb_host/ may not use platform/services/'
  'platform/linux/files.cpp|#include "platform/services/linux/folder_walk.h"|platform/linux/files.cpp:1: includes platform/services/linux/folder_walk.h, but platform/linux/ may not use platform/services/linux/'
  'archive/tree.cpp|#include <unistd.h>|archive/tree.cpp:1: includes the system header <unistd.h> (posix), which archive/ may not'
  'wire/codec.h|#include "platform/kernel32.h"|wire/codec.h:1: includes platform/kernel32.h, but wire/ may not use platform/'
  'sim/server.cpp|#include "usb/usb_device.h"|sim/server.cpp:1: includes usb/usb_device.h, but sim/ may not use usb/'
  'sim/server.cpp|#include <sys/socket.h>|'
  'platform/usb_host/usbip/host.cpp|#include "platform/usb_host/libusb/libusb_host.h"|platform/usb_host/usbip/host.cpp:1: includes platform/usb_host/libusb/libusb_host.h, but platform/usb_host/usbip/ may not use platform/usb_host/libusb/'
  'platform/usb_host/usbip/host.cpp|#include "platform/linux/named_mutex.h"|platform/usb_host/usbip/host.cpp:1: includes platform/linux/named_mutex.h, but platform/usb_host/usbip/ may not use platform/linux/'
  'platform/usb_host/usbip/host.cpp|#include "platform/base/linux/unique_fd.h"|'
  'platform/usb_host/usbip/host.cpp|#include <libusb.h>|platform/usb_host/usbip/host.cpp:1: includes the system header <libusb.h> (libusb), which platform/usb_host/usbip/ may not'
  'platform/usb_host/libusb/host.cpp|#include <libusb.h>|'
  'platform/common/text.cpp|#include "platform/usb_host/usb_host.h"|platform/common/text.cpp:1: includes platform/usb_host/usb_host.h, but platform/common/ may not use platform/usb_host/'
  # The floor below the three rooms reaches none of them (its Linux part only the face's types),
  # and the code above sees its neutral part only; the old home of its Linux part is gone.
  'platform/base/text.cpp|#include "platform/kernel32.h"|platform/base/text.cpp:1: includes platform/kernel32.h, but platform/base/ may not use platform/'
  'platform/base/linux/fd.cpp|#include "platform/last_error.h"|'
  'platform/base/linux/fd.cpp|#include "platform/linux/named_mutex.h"|platform/base/linux/fd.cpp:1: includes platform/linux/named_mutex.h, but platform/base/linux/ may not use platform/linux/'
  'platform/base/linux/fd.cpp|#include "platform/usb_host/usb_host.h"|platform/base/linux/fd.cpp:1: includes platform/usb_host/usb_host.h, but platform/base/linux/ may not use platform/usb_host/'
  'platform/base/linux/fd.cpp|#include "platform/services/folders.h"|platform/base/linux/fd.cpp:1: includes platform/services/folders.h, but platform/base/linux/ may not use platform/services/'
  'platform/usb_host/names.cpp|#include "platform/base/utf16.h"|'
  'platform/usb_host/names.cpp|#include "platform/common/object_table.h"|platform/usb_host/names.cpp:1: includes platform/common/object_table.h, but platform/usb_host/ may not use platform/common/'
  'app/main.cpp|#include "platform/base/diagnostics.h"|'
  'usb/driver.cpp|#include "platform/base/linux/unique_fd.h"|usb/driver.cpp:1: includes platform/base/linux/unique_fd.h, but usb/ may not use platform/base/linux/'
  'platform/services/linux/walk.cpp|#include "platform/linux/base/unique_fd.h"|platform/services/linux/walk.cpp:1: includes platform/linux/base/unique_fd.h, but platform/services/linux/ may not use platform/linux/base/'
  # The USB calls over the hosts stand above the host stack, which never reaches back up to them.
  'platform/common/usb_calls/paths.cpp|#include "platform/usb_host/instance_names.h"|'
  'platform/usb_host/usbip/host.cpp|#include "platform/common/usb_calls/interface_path.h"|platform/usb_host/usbip/host.cpp:1: includes platform/common/usb_calls/interface_path.h, but platform/usb_host/usbip/ may not use platform/common/usb_calls/'
  'platform/usb_host/names.cpp|#include "platform/common/usb_calls/device_interfaces.h"|platform/usb_host/names.cpp:1: includes platform/common/usb_calls/device_interfaces.h, but platform/usb_host/ may not use platform/common/usb_calls/'
  'platform/windows/paths.cpp|#include "platform/usb_host/usb_host.h"|platform/windows/paths.cpp:1: includes platform/usb_host/usb_host.h, but platform/windows/ may not use platform/usb_host/'
  'platform/sdk/sdk.h|#include "platform/base/linux/unique_fd.h"|platform/sdk/sdk.h:1: includes platform/base/linux/unique_fd.h, but platform/sdk/ may not use platform/base/linux/'
  'platform/windows/paths.cpp|#include <windows.h>|'
  'usb/extra/thing.cpp|#include "usb/usb_device.h"|usb/extra/thing.cpp: in a folder that the architecture table does not name'
  'usb/driver.cpp|#include DRIVER_HEADER|usb/driver.cpp:1: an include that names no header in quotes or brackets'
  # A header of ours in angle brackets is held to the arrows as in quotes.
  'usb/driver.cpp|#include <platform/kernel32.h>|'
  'usb/driver.cpp|#include <platform/usb_host/libusb/libusb_host.h>|usb/driver.cpp:1: includes platform/usb_host/libusb/libusb_host.h, but usb/ may not use platform/usb_host/libusb/'
  # Any top-level folder of the tree makes a header ours, the tests' too; the others are the system's.
  'platform/linux/files.cpp|#include <tests/support/test_seams.h>|platform/linux/files.cpp:1: includes tests/support/test_seams.h, but platform/linux/ may not use tests/support/'
  'app/main.cpp|#include <bench/bench_main.h>|app/main.cpp:1: includes bench/bench_main.h, but app/ may not use bench/'
  'platform/linux/files.cpp|#include <sys/stat.h>|'
  # The SDK's and libusb's headers whatever their case, as a Windows compiler finds them.
  'platform/linux/files.cpp|#include <Windows.h>|platform/linux/files.cpp:1: includes the system header <Windows.h> (sdk), which platform/linux/ may not'
  'platform/linux/files.cpp|#include <WinIoCtl.h>|platform/linux/files.cpp:1: includes the system header <WinIoCtl.h> (sdk), which platform/linux/ may not'
  'platform/usb_host/usbip/host.cpp|#include <LibUsb.h>|platform/usb_host/usbip/host.cpp:1: includes the system header <LibUsb.h> (libusb), which platform/usb_host/usbip/ may not'
  'platform/windows/paths.cpp|#include <Windows.h>|'
  # Every source of the tree is read, whatever its folder or suffix.
  'tools/helper.cpp|#include "usb/usb_device.h"|tools/helper.cpp: in a folder that the architecture table does not name'
  'usb/driver.hpp|#include "app/main.h"|usb/driver.hpp:1: includes app/main.h, but usb/ may not use app/'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{app,archive,bench,memory,platform,sim,tests,usb,wire} "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  said=$("$check" "$tree" 2>&1 >/dev/null)
  rc=$?
  if [ -z "$expected" ]; then
    [ "$rc" -eq 0 ] && [ -z "$said" ] && continue
  else
    [ "$rc" -eq 1 ] && [ "$said" = "$expected" ] && continue
  fi
  echo "FAIL: $file with '$line': exit $rc, said: $said" >&2
  failures=$((failures + 1))
done

# folder<TAB>linked folders | what the check must say ("" when it must pass)
link_cases=(
  $'usb\tplatform wire|'
  $'app\tusb memory archive platform|'
  $'platform/linux\tplatform/usb_host/usbip platform/usb_host/libusb platform/base/linux|'
  $'app\tarchive platform platform/services|'
  $'platform/services/linux\tplatform platform/base/linux|'
  $'platform/usb_host\tplatform/base|'
  $'platform/usb_host\tplatform/common|platform/usb_host: a target links one of platform/common/, but platform/usb_host/ may not use platform/common/'
  $'platform/linux\tplatform/services/linux|platform/linux: a target links one of platform/services/linux/, but platform/linux/ may not use platform/services/linux/'
  $'usb\tplatform app|usb: a target links one of app/, but usb/ may not use app/'
  $'platform/usb_host/usbip\tplatform/linux|platform/usb_host/usbip: a target links one of platform/linux/, but platform/usb_host/usbip/ may not use platform/linux/'
  $'tools\twire|tools: a target in a folder that the architecture table does not name'
)
for entry in "${link_cases[@]}"; do
  IFS='|' read -r row expected <<<"$entry"
  printf '%s\n' "$row" >"$tree/links.txt"
  said=$("$check" --target-links "$tree/links.txt" "$tree" 2>&1 >/dev/null)
  rc=$?
  if [ -z "$expected" ]; then
    [ "$rc" -eq 0 ] && [ -z "$said" ] && continue
  else
    [ "$rc" -eq 1 ] && [ "$said" = "$expected" ] && continue
  fi
  echo "FAIL: links '$row': exit $rc, said: $said" >&2
  failures=$((failures + 1))
done

# In a clone the check reads what git tracks and what it would track: an untracked source is
# read, an ignored one is not.
rm -rf "${tree:?}"/*
mkdir -p "$tree/usb"
printf '#include "app/main.h"\n' >"$tree/usb/untracked.cpp"
printf '#include "app/main.h"\n' >"$tree/usb/ignored.cpp"
printf 'usb/ignored.cpp\n' >"$tree/.gitignore"
git -C "$tree" init -q && git -C "$tree" add .gitignore
said=$("$check" "$tree" 2>&1 >/dev/null)
expected='usb/untracked.cpp:1: includes app/main.h, but usb/ may not use app/'
if [ "$said" != "$expected" ]; then
  echo "FAIL: in a clone with an untracked and an ignored source, said: $said" >&2
  failures=$((failures + 1))
fi
rm -rf "$tree/.git" "$tree/.gitignore"

# A table with a circle is refused before anything is read.
circular=$tree/check-with-a-circle
sed 's#^  \[platform/base\]=""$#  [platform/base]="platform/common"#' "$check" >"$circular"
said=$(bash "$circular" "$tree" 2>&1 >/dev/null)
case "$said" in
  *"a circle"*) ;;
  *) echo "FAIL: a table with a circle passed: $said" >&2; failures=$((failures + 1)) ;;
esac

[ "$failures" -eq 0 ] && echo "all $(( ${#cases[@]} + ${#link_cases[@]} + 2 )) cases as expected"
exit $((failures > 0))
