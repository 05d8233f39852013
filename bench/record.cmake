# record_bench: write and read back a million rows of 16 doubles through a record file, once
# in memory and once spilled to a scratch file; prints rows per second.
add_executable(record_bench ${CMAKE_CURRENT_SOURCE_DIR}/record_bench.cc)
target_link_libraries(record_bench PRIVATE cfkernel)
