# px_add_fuzz_test(NAME <name> SOURCE <file> LIBRARIES <libs...> [SEEDS <dir>] [ARGS <args...>])
#
# A libFuzzer target (clang only, PX_FUZZ) and a CTest test, labelled "fuzz", that runs it for
# a bounded time in every sanitizer test run. New inputs go to a corpus in the build tree; the
# seeds in the source tree are only read. Crash files land in the build tree.
function(px_add_fuzz_test)
  cmake_parse_arguments(FUZZ "" "NAME;SOURCE;SEEDS" "LIBRARIES;ARGS" ${ARGN})
  set(target px_${FUZZ_NAME}_fuzzer)
  add_executable(${target} ${FUZZ_SOURCE})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${FUZZ_LIBRARIES} px_warnings)
  px_use_seams(${target} TEST)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${FUZZ_NAME})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${FUZZ_NAME}_fuzz
    COMMAND ${target} -max_total_time=15 -timeout=10 ${FUZZ_ARGS}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${corpus} ${FUZZ_SEEDS})
  set_tests_properties(${FUZZ_NAME}_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
