# GoogleTest for the Windows build. Debian packages no mingw-w64 build of it, but libgtest-dev
# ships the source, which is built here as part of the project (about 20 s, static).
set(PX_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source (libgtest-dev)")
if(NOT EXISTS ${PX_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest source in ${PX_GOOGLETEST_SOURCE_DIR}: "
                      "scripts/install-deps installs libgtest-dev.")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Windows threads: gtest's port layer has no pthread code for Windows anyway.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${PX_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The names that find_package(GTest) gives on Linux, so tests link the same way on both.
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
