# sandwich_bench: runs bench/sandwich_bench.sh on a generated 1,000,000-row file (200,000 clusters
# of 5) with the programs of this build: `cmake --build build --target sandwich_bench`. Not part of
# the default build; it prints the extra cost of --sandwich md and kc against the usual sandwich.
if(TARGET clustfit_cli AND TARGET gen_clustered)
  add_custom_target(sandwich_bench
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sandwich_bench.sh
            --clustfit $<TARGET_FILE:clustfit_cli> --gen $<TARGET_FILE:gen_clustered>
    DEPENDS clustfit_cli clustfit clustmsgen gen_clustered
    USES_TERMINAL
    VERBATIM)
endif()
