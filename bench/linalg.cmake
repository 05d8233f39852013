# linalg_bench (Google Benchmark): Bunch-Kaufman factor and solve for orders 4 to 64, and a
# full sweep of every pivot for orders 50 to 1000, serial and banded on the thread group.
if(benchmark_FOUND AND TARGET clustfit_linalg)
  add_executable(linalg_bench ${CMAKE_CURRENT_SOURCE_DIR}/linalg_bench.cc
                              $<TARGET_OBJECTS:clustfit_linalg> $<TARGET_OBJECTS:clustfit_host>)
  target_link_libraries(linalg_bench PRIVATE cfkernel BLAS::BLAS benchmark::benchmark
                                             Threads::Threads)
endif()
