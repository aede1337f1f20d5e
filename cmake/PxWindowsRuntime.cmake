# The DLLs that the Windows programs load besides the system's: Qt Core and the mingw-w64
# runtime (posix threads). They are copied beside the programs in the build tree, so tests run
# under Wine without a search path, and installed beside px-k31a-read.exe.
set(PX_WINDOWS_RUNTIME_DLLS)

get_target_property(_px_qt_configs Qt5::Core IMPORTED_CONFIGURATIONS)
list(GET _px_qt_configs 0 _px_qt_config)
get_target_property(_px_qt_core_dll Qt5::Core IMPORTED_LOCATION_${_px_qt_config})
list(APPEND PX_WINDOWS_RUNTIME_DLLS ${_px_qt_core_dll})

foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE _px_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler prints the bare name back when it does not know the file.
  if(NOT IS_ABSOLUTE "${_px_dll}" OR NOT EXISTS "${_px_dll}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${dll}")
  endif()
  list(APPEND PX_WINDOWS_RUNTIME_DLLS ${_px_dll})
endforeach()

file(COPY ${PX_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

install(FILES ${PX_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
