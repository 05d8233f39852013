# csv_bench: writes a 1,000,000-row CSV of 12 columns to /tmp, then times reading it, building
# the class levels and filling every design row of an 11-effect model; prints rows per second
# and peak memory next to the file size.
add_executable(csv_bench ${CMAKE_CURRENT_SOURCE_DIR}/csv_bench.cc)
target_link_libraries(csv_bench PRIVATE cfcli)
