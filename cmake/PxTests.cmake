# px_add_test_program(<target> SYSTEMS <linux|windows>...
#                     SOURCES <files>... [LIBRARIES <libs>...] [LABEL <label>]
#                     [TAKES_MUTEX] [DEFINITIONS <defs>...] [DEPENDS <targets>...]
#                     [EMULATOR <program>] [DISCOVERY_TIMEOUT <s>] [PROPERTIES <name> <value>...])
#
# One GoogleTest program and its CTest cases, registered in the test folder that holds its
# sources, for the systems it runs on. On a system it does not name nothing is built; the
# Windows build lists it as the disabled test "linux_only.<target>".
#
# LABEL: "unit" unless given; where the cache variable PX_TEST_LABELS lists labels, a program of
# another label is not built. TAKES_MUTEX: the program takes "K31A_Read_Write". On Linux it
# does so in a folder of its own process (px_test_private_mutex_main, whose main replaces
# GoogleTest's), after the fixture abandoned_real_mutex; on Windows, where the name is the
# machine's, one such program runs at a time. A case that must sit through a time bound says so
# in its own name, SLOW_ in the name of the test, its suite's instantiation or its parameter
# (TEST(FrozenRun, SLOW_AnotherRunEnds...)), and carries the label "slow" as well, so that
# `ctest -LE slow` is the quick loop and a renamed case keeps its label. On Windows every case
# runs under Wine, after the fixture that starts its server.
function(px_add_test_program target)
  cmake_parse_arguments(T "TAKES_MUTEX" "LABEL;EMULATOR;DISCOVERY_TIMEOUT"
    "SYSTEMS;SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;PROPERTIES" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "px_add_test_program(${target}): unknown ${T_UNPARSED_ARGUMENTS} (a slow "
                        "case says SLOW_ in its own name)")
  endif()
  if(WIN32)
    set(system windows)
  else()
    set(system linux)
  endif()
  if(NOT system IN_LIST T_SYSTEMS)
    if(WIN32)
      add_test(NAME linux_only.${target} COMMAND ${CMAKE_COMMAND} -E true)
      set_tests_properties(linux_only.${target} PROPERTIES DISABLED TRUE LABELS linux-only)
    endif()
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # A build that runs only some labels (the package's build-time tests: unit) builds only their
  # programs.
  if(PX_TEST_LABELS AND NOT T_LABEL IN_LIST PX_TEST_LABELS)
    return()
  endif()

  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBRARIES} px_warnings)
  px_use_seams(${target} TEST)
  if(T_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  if(T_EMULATOR)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${T_EMULATOR})
  endif()

  set(discovery)
  set(properties ${T_PROPERTIES})
  if(T_TAKES_MUTEX AND NOT WIN32)
    target_link_libraries(${target} PRIVATE px_test_private_mutex_main)
    list(APPEND properties FIXTURES_REQUIRED abandoned_real_mutex)
    # The fixture's program is built with the test, so that a test built alone runs under ctest.
    add_dependencies(${target} px_real_mutex_state)
  else()
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  if(T_TAKES_MUTEX AND WIN32)
    list(APPEND properties RESOURCE_LOCK K31A_Read_Write)
  endif()
  if(WIN32)
    # Cases are listed when the tests start, as the cross-compiled program runs only under Wine;
    # the first program of a run may create the Wine prefix (6 to 15 s).
    list(APPEND discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 240)
    list(PREPEND properties FIXTURES_REQUIRED wine TIMEOUT 120)
  elseif(T_DISCOVERY_TIMEOUT)
    list(APPEND discovery DISCOVERY_TIMEOUT ${T_DISCOVERY_TIMEOUT})
  endif()

  gtest_discover_tests(${target} ${discovery} TEST_LIST ${target}_CASES
    PROPERTIES LABELS ${T_LABEL} ${properties})
  # The slow cases get their second label once they are listed (a list among PROPERTIES would
  # not reach CTest whole), by the mark in their names.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_slow_labels.cmake")
  file(WRITE "${labels_file}"
    "foreach(name IN LISTS ${target}_CASES)\n"
    "  if(name MATCHES \"(^|[./])SLOW_\")\n"
    "    set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${T_LABEL};slow\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# px_add_test_that_cannot_run(<name> <why> [<label>...])
#
# Stands in for tests whose tool this machine lacks, so that configuring goes on and the gap is
# said where the tests' results are read: the test prints WHY and is skipped, but under CI
# (CI=true), which must run every test, it fails. It carries the labels of the tests it stands
# for ("unit" unless given), so a run that leaves those out leaves it out too.
function(px_add_test_that_cannot_run name why)
  set(labels ${ARGN})
  if(NOT labels)
    set(labels unit)
  endif()
  add_test(NAME ${name} COMMAND sh -c
    "echo \"cannot run: $1\"; if [ \"\${CI:-}\" = true ]; then echo 'CI runs every test'; exit 1; fi; exit 77"
    sh "${why}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${labels}")
endfunction()
