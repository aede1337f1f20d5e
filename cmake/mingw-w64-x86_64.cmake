# Cross build for Windows x86-64 with mingw-w64 (posix threads, for std::thread and friends),
# against the Windows SDK headers that mingw-w64 ships. Test programs run under Wine.
#
# Qt Core for Windows comes from scripts/build-qt-mingw, which installs it once per machine
# under ~/.cache/px-k31a-read/qt5-mingw-<version>/. PX_QT_MINGW_DIR names another one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PX_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variants whatever the machine's alternatives point the plain names at.
set(CMAKE_C_COMPILER ${PX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PX_MINGW_TRIPLE}-windres)

# The machine's cache of what the Windows build needs and no Debian package has: Qt Core
# (scripts/build-qt-mingw) and the tests' tools (scripts/install-deps windows).
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(PX_MACHINE_CACHE_DIR "$ENV{XDG_CACHE_HOME}/px-k31a-read")
else()
  set(PX_MACHINE_CACHE_DIR "$ENV{HOME}/.cache/px-k31a-read")
endif()

if(NOT PX_QT_MINGW_DIR)
  # Only a build whose last step, the stamp, was written counts.
  file(GLOB _px_qt_stamps "${PX_MACHINE_CACHE_DIR}/qt5-mingw-*/.px-k31a-read-complete")
  if(_px_qt_stamps)
    # By version, 5.15.10 after 5.15.8: a string sort would take the older one.
    list(SORT _px_qt_stamps COMPARE NATURAL ORDER DESCENDING)
    list(GET _px_qt_stamps 0 _px_qt_stamp)
    get_filename_component(_px_qt_dir "${_px_qt_stamp}" DIRECTORY)
    set(PX_QT_MINGW_DIR "${_px_qt_dir}" CACHE PATH "Qt 5 for mingw-w64 (scripts/build-qt-mingw)")
  endif()
endif()
if(NOT PX_QT_MINGW_DIR OR NOT EXISTS "${PX_QT_MINGW_DIR}/lib/cmake/Qt5Core")
  message(FATAL_ERROR "No Qt 5 Core for mingw-w64 found: run scripts/build-qt-mingw "
                      "(or set PX_QT_MINGW_DIR to its install folder).")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${PX_MINGW_TRIPLE} "${PX_QT_MINGW_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same Qt without searching again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PX_QT_MINGW_DIR)
