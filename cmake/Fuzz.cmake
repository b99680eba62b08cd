# Fuzz targets: one program per parser of outside input, under fuzz/.
#
# corvane_fuzz(NAME SOURCES ... DEPS ...) makes program fuzz_<NAME> from a
# file defining LLVMFuzzerTestOneInput (and, if it likes,
# LLVMFuzzerInitialize), and registers its regression test
# fuzz.<NAME>.replay, which runs every input of fuzz/corpus/<NAME>/ (the
# seeds) and fuzz/regressions/<NAME>/ (kept crashing inputs) once.
#
# In an ordinary build the program is linked with a small replay driver, so
# the corpora are regression cases of every build. With CORVANE_FUZZ (the
# build-asan/ tree) every package is compiled by g++ with
# -fsanitize-coverage=trace-pc,trace-cmp under ASan and UBSan, and the
# program is linked with libFuzzer from clang's compiler-rt through the shim
# in fuzz/engine/sancov_gcc.cc; the test fuzz.<NAME>.fuzz (label fuzz) then
# also fuzzes it for CORVANE_FUZZ_SECONDS seconds. scripts/fuzz runs them
# all for longer.

set(CORVANE_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs in the fuzz.<name>.fuzz test")

if(CORVANE_FUZZ)
  # libFuzzer's own __sanitizer_cov_trace_pc only reports that the callback
  # is unsupported; the copy made here has it (and the guard callbacks)
  # weakened, so the shim's definitions are the ones linked.
  set(CORVANE_LIBFUZZER_ARCHIVE "" CACHE FILEPATH "libclang_rt.fuzzer-x86_64.a of clang's compiler-rt")
  if(NOT CORVANE_LIBFUZZER_ARCHIVE)
    file(GLOB candidates /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
    list(SORT candidates)
    list(LENGTH candidates n)
    if(n EQUAL 0)
      message(FATAL_ERROR "libFuzzer not found: install libclang-rt-14-dev (scripts/bootstrap does)")
    endif()
    list(GET candidates 0 found)
    set(CORVANE_LIBFUZZER_ARCHIVE ${found} CACHE FILEPATH "" FORCE)
  endif()
  find_program(CORVANE_OBJCOPY objcopy REQUIRED)
  set(weakened ${CMAKE_BINARY_DIR}/fuzz/libfuzzer-weak.a)
  add_custom_command(OUTPUT ${weakened}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${CORVANE_OBJCOPY} -W __sanitizer_cov_trace_pc -W __sanitizer_cov_trace_pc_guard
            -W __sanitizer_cov_trace_pc_guard_init ${CORVANE_LIBFUZZER_ARCHIVE} ${weakened}
    DEPENDS ${CORVANE_LIBFUZZER_ARCHIVE}
    COMMENT "Weakening libFuzzer's trace-pc callbacks")
  add_custom_target(corvane_libfuzzer_weak DEPENDS ${weakened})
  add_library(corvane_libfuzzer STATIC IMPORTED)
  set_target_properties(corvane_libfuzzer PROPERTIES IMPORTED_LOCATION ${weakened})
  add_dependencies(corvane_libfuzzer corvane_libfuzzer_weak)

  # Every other program of this build (the tests) gets the coverage
  # callbacks as no-ops.
  add_library(corvane_sancov_stub STATIC ${CMAKE_SOURCE_DIR}/fuzz/engine/sancov_stub.cc)
  link_libraries(corvane_sancov_stub)
endif()

add_custom_target(corvane_fuzz_targets)

function(corvane_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
  if(CORVANE_FUZZ)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/engine/sancov_gcc.cc)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvane_libfuzzer)
  else()
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/engine/replay_main.cc)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  endif()
  add_dependencies(corvane_fuzz_targets ${target})
  set(runner ${CMAKE_SOURCE_DIR}/fuzz/engine/run)
  set(env "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  add_test(NAME fuzz.${name}.replay COMMAND ${runner} replay $<TARGET_FILE:${target}> ${name})
  set_tests_properties(fuzz.${name}.replay PROPERTIES ENVIRONMENT "${env}" LABELS fuzz-replay)
  if(CORVANE_FUZZ)
    add_test(NAME fuzz.${name}.fuzz
             COMMAND ${runner} fuzz $<TARGET_FILE:${target}> ${name} ${CORVANE_FUZZ_SECONDS}
                     ${CMAKE_BINARY_DIR}/fuzz/work)
    set_tests_properties(fuzz.${name}.fuzz PROPERTIES ENVIRONMENT "${env}" LABELS fuzz)
  endif()
endfunction()
