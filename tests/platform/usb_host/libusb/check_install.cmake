# Installs the build into a fresh prefix and checks that exactly the two programs, their manual
# pages and documents, the udev rule and the bash completion land where a Linux system looks for
# them; then that removing what the install manifest lists (the README's uninstall) leaves no
# file behind.
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/px-k31a-read bin/px-k31a-sim lib/udev/rules.d/70-px-k31a.rules
  share/bash-completion/completions/px-k31a-read
  share/doc/px-k31a-read/changelog.Debian.gz share/doc/px-k31a-read/copyright
  share/man/man1/px-k31a-read.1.gz share/man/man1/px-k31a-sim.1.gz)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
foreach(program px-k31a-read px-k31a-sim)
  if(NOT IS_DIRECTORY "${PREFIX}/bin" OR NOT EXISTS "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "${program} missing")
  endif()
  file(READ "${PREFIX}/bin/${program}" head LIMIT 4 HEX)
  if(NOT head STREQUAL "7f454c46")
    message(FATAL_ERROR "${program} is not an executable")
  endif()
endforeach()

# The rule must tag the device for the seat's user and sort before 73-seat-late.rules.
file(STRINGS "${PREFIX}/lib/udev/rules.d/70-px-k31a.rules" rules REGEX "^[^#]")
list(LENGTH rules count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one rule, found: ${rules}")
endif()
foreach(part [[SUBSYSTEM=="usb"]] [[ATTRS{idVendor}=="1d7c"]] [[ATTRS{idProduct}=="02b4"]]
             [[TAG+="uaccess"]])
  string(FIND "${rules}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rule lacks ${part}: ${rules}")
  endif()
endforeach()
if(NOT "70-px-k31a.rules" STRLESS "73-seat-late.rules")
  message(FATAL_ERROR "the rule file sorts after 73-seat-late.rules")
endif()

# Uninstall as the README says: every file the manifest lists, and nothing else.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" manifest)
list(LENGTH manifest listed)
list(LENGTH expected wanted)
if(NOT listed EQUAL wanted)
  message(FATAL_ERROR "the install manifest lists ${manifest}")
endif()
# Nothing outside the fresh prefix is removed, whatever the manifest says.
foreach(file IN LISTS manifest)
  string(FIND "${file}" "${PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "the install manifest names ${file}, outside ${PREFIX}")
  endif()
endforeach()
execute_process(COMMAND xargs -d "\\n" rm -f -- INPUT_FILE "${BUILD_DIR}/install_manifest.txt"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "removing the manifest's files failed: ${result}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES false "${PREFIX}/*")
if(left)
  message(FATAL_ERROR "the manifest's files removed, these stay: ${left}")
endif()
