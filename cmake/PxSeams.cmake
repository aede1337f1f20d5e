# px_use_seams(<target> SHIPPED|TEST)
#
# Names the platform layer's seams (platform/seams.h) that a program links: SHIPPED,
# as the shipped programs have them (px_platform_seams: this machine's hosts, the user's mutex
# folder, releases as they happen), or TEST (px_test_seams, whose ...ForTesting switches a test
# sets). px_platform links the named ones after itself.
function(px_use_seams target kind)
  if(kind STREQUAL "SHIPPED")
    set_target_properties(${target} PROPERTIES PX_SEAMS px_platform_seams)
  elseif(kind STREQUAL "TEST")
    set_target_properties(${target} PROPERTIES PX_SEAMS px_test_seams)
  else()
    message(FATAL_ERROR "px_use_seams(${target} ${kind}): SHIPPED or TEST")
  endif()
endfunction()
