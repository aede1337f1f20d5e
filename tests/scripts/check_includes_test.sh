#!/usr/bin/env bash
# Plants one file at a time in an otherwise empty tree and runs scripts/check-includes on it:
# an include along the arrows passes, each wrong one fails with a line that names the file.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

failures=0
# file | its one line | what the check must say ("" when it must pass)
cases=(
  'app/job.cpp|#include "platform/kernel32.h"|'
  'app/job.cpp|#include "platform/linux/named_mutex.h"|app/job.cpp:1: includes platform/linux/named_mutex.h, but app/ may not use platform/linux/'
  'usb/driver.cpp|#include "wire/device_protocol.h"|'
  'usb/driver.cpp|#include "app/main.h"|usb/driver.cpp:1: includes app/main.h, but usb/ may not use app/'
  'memory/save.cpp|#include <unistd.h>|memory/save.cpp:1: includes the system header <unistd.h>, which only the platform layer may'
  'wire/codec.h|#include "platform/kernel32.h"|wire/codec.h:1: includes platform/kernel32.h, but wire/ may not use platform/'
  'sim/server.cpp|#include "usb/usb_device.h"|sim/server.cpp:1: includes usb/usb_device.h, but sim/ may not use usb/'
  'sim/server.cpp|#include <sys/socket.h>|'
  'platform/linux/usbip/host.cpp|#include "platform/linux/libusb/libusb_host.h"|platform/linux/usbip/host.cpp:1: includes platform/linux/libusb/libusb_host.h, but platform/linux/usbip/ may not use platform/linux/libusb/'
  'platform/windows/sdk.h|#include "platform/linux/unique_fd.h"|platform/windows/sdk.h:1: includes platform/linux/unique_fd.h, but platform/windows/ may not use platform/linux/'
  'usb/extra/thing.cpp|#include "usb/usb_device.h"|usb/extra/thing.cpp: in a folder that the architecture table does not name'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{app,archive,memory,platform,sim,usb,wire} "$tree/$(dirname "$file")"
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
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases as expected"
exit $((failures > 0))
