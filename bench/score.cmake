# score_bench: runs bench/score_bench.sh on a generated 1,000,000-row file (200,000 clusters of 5,
# 9 effects) with the programs of this build: `cmake --build build --target score_bench`. Not part
# of the default build; it prints the time of the score tests against one fit.
if(TARGET clustfit_cli AND TARGET gen_clustered)
  add_custom_target(score_bench
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/score_bench.sh
            --clustfit $<TARGET_FILE:clustfit_cli> --gen $<TARGET_FILE:gen_clustered>
    DEPENDS clustfit_cli clustfit clustmsgen gen_clustered
    USES_TERMINAL
    VERBATIM)
endif()
