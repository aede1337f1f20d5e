# px_headers(<target> [PUBLIC <folders>...] [PRIVATE <folders>...] [INTERFACE <folders>...])
#
# Gives the target the headers of each named project folder (that folder's own headers, not
# its subfolders') under their names from the project's root ("usb/usb_device.h"), through a
# folder of links in the build tree. A product target names the folders of its row in the
# architecture's table (scripts/check-includes), so its include path holds what it may use and
# the compiler finds no other header of ours. PUBLIC and INTERFACE folders reach the targets
# that link it: those its own headers include.
function(px_headers target)
  cmake_parse_arguments(H "" "" "PUBLIC;PRIVATE;INTERFACE" ${ARGN})
  foreach(scope PUBLIC PRIVATE INTERFACE)
    foreach(folder IN LISTS H_${scope})
      px_header_view(${folder} view)
      target_include_directories(${target} ${scope} ${view})
    endforeach()
  endforeach()
endfunction()

# The folder of links to <folder>'s headers, made afresh at each configure; a header added later
# makes CMake configure again.
function(px_header_view folder out)
  string(REPLACE "/" "." name "${folder}")
  set(view ${CMAKE_BINARY_DIR}/headers/${name})
  get_property(made GLOBAL PROPERTY PX_HEADER_VIEW_${name})
  if(NOT made)
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view}/${folder})
    file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR}/${folder} CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    foreach(header IN LISTS headers)
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder}/${header} ${view}/${folder}/${header}
        SYMBOLIC)
    endforeach()
    set_property(GLOBAL PROPERTY PX_HEADER_VIEW_${name} TRUE)
  endif()
  set(${out} ${view} PARENT_SCOPE)
endfunction()
