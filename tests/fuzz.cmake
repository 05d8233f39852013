# Short runs of the parsers' libFuzzer targets (fuzz/), labelled "fuzz": the fuzz project is
# configured and built with clang in its own folder, then every target runs for
# CLUSTFIT_FUZZ_SECONDS seconds over a copy of its seed corpus: a short run that catches what a
# change breaks at once; the long runs are made by hand (README). Without clang++ and the
# libFuzzer runtime the tests are reported as skipped.
set(CLUSTFIT_FUZZ_SECONDS 10 CACHE STRING "Seconds of each short fuzz run")
find_program(CLUSTFIT_CLANGXX NAMES clang++ clang++-14)
set(fuzz_dir ${PROJECT_BINARY_DIR}/fuzz)
set(fuzz_targets csv_reader formula correlation_file pair_design)
set(fuzz_runtime "")
if(CLUSTFIT_CLANGXX)
  execute_process(COMMAND ${CLUSTFIT_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(CLUSTFIT_CLANGXX AND EXISTS "${fuzz_runtime}")
  add_test(NAME fuzz_build
           COMMAND sh -c "\"$0\" -S \"$1\" -B \"$2\" -G Ninja -DCMAKE_CXX_COMPILER=\"$3\" -DCMAKE_BUILD_TYPE=Release && \"$0\" --build \"$2\" --parallel 2"
                   ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}/fuzz ${fuzz_dir} ${CLUSTFIT_CLANGXX})
  set_tests_properties(fuzz_build PROPERTIES LABELS fuzz FIXTURES_SETUP fuzzers TIMEOUT 1800)
  foreach(target ${fuzz_targets})
    # The seeds are copied so that what a run adds stays in the build folder.
    add_test(NAME fuzz_${target}
             COMMAND sh -c "rm -rf \"$2\" && cp -r \"$1\" \"$2\" && \"$0\" -max_total_time=$3 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \"$2\""
                     ${fuzz_dir}/fuzz_${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${target}
                     ${fuzz_dir}/corpus_${target} ${CLUSTFIT_FUZZ_SECONDS})
    set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzzers
                         TIMEOUT 900)
  endforeach()
else()
  add_test(NAME fuzz_skipped COMMAND sh -c "echo 'clang++ with the libFuzzer runtime (clang, libclang-rt-14-dev) is not installed'; exit 77")
  set_tests_properties(fuzz_skipped PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77)
endif()
