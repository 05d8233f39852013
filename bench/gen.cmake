# gen_clustered: reproducible clustered CSV data (Poisson with a shared frailty, binary AR(1),
# normal unstructured) for the end-to-end fit timings of fit_bench.sh; no dependencies.
add_executable(gen_clustered ${CMAKE_CURRENT_SOURCE_DIR}/gen_clustered.cc)
