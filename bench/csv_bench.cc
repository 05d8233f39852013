// Front-end data throughput: generate a CSV (y, x1..x10, a 5-level text class grp), then time
// readCsvFile, the usable-row mask, class levels, the design layout and one fillRow per row.
// Usage: csv_bench [rows] [path]   (defaults 1000000 and /tmp/clustfit_csv_bench.csv)
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/class_levels.h"
#include "cli/csv_reader.h"
#include "cli/design.h"
#include "cli/formula.h"
#include "include/clustfit/status.h"

namespace {

using clustfit::cli::CsvTable;

// Writes `rows` rows in 1 MB chunks so that generation adds little to the peak memory.
bool writeData(const std::string& path, int64_t rows) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::string chunk = "y,x1,x2,x3,x4,x5,x6,x7,x8,x9,x10,grp\n";
  // The seed is a constant, so with one standard library every run generates the same rows and
  // timings stay comparable. The distribution's algorithm is left to the library, so another one
  // may give different values.
  std::mt19937_64 random(20240611);
  std::normal_distribution<double> normal(0.0, 1.0);
  const char* groups[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  char cell[32];
  for (int64_t row = 0; row < rows; ++row) {
    double y = 0;
    for (int j = 1; j <= 10; ++j) {
      const double x = normal(random);
      y += 0.1 * j * x;
      // Seven significant digits: typical of measured data.
      const auto end =
          std::to_chars(cell, cell + sizeof cell, x, std::chars_format::general, 7).ptr;
      // Each x carries its own leading comma, so the row starts as ",x1,...,x10" and y can later
      // go in front without a separator of its own.
      chunk.push_back(',');
      chunk.append(cell, end);
    }
    const auto end =
        std::to_chars(cell, cell + sizeof cell, y + normal(random), std::chars_format::general, 7)
            .ptr;
    // y goes first: insert it before the row's x values.
    const size_t rowStart = chunk.rfind('\n') + 1;
    // After a flush the chunk holds no newline for the first row: rfind gives npos, and npos + 1
    // wraps to 0, which is exactly where that row starts. Clearing the chunk anywhere but after a
    // complete row would break this.
    chunk.insert(rowStart, cell, static_cast<size_t>(end - cell));
    chunk.push_back(',');
    chunk.append(groups[random() % 5]);
    chunk.push_back('\n');
    // Tested only between rows, so a chunk ends on a row boundary and may pass 1 MiB by less than
    // one row.
    if (chunk.size() > (1 << 20)) {
      std::fwrite(chunk.data(), 1, chunk.size(), file);
      chunk.clear();
    }
  }
  // Writes the rows left since the last flush; with zero rows this is just the header.
  std::fwrite(chunk.data(), 1, chunk.size(), file);
  return std::fclose(file) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = clustfit::cli;
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/clustfit_csv_bench.csv";
  if (!writeData(path, rows)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  // Read after writeData has closed the file, so buffered bytes are counted, and before the clock
  // starts, so generation stays out of the timings.
  const double fileBytes = static_cast<double>(std::filesystem::file_size(path));

  const auto start = std::chrono::steady_clock::now();
  CsvTable table;
  const cli::InputStatus read = cli::readCsvFile(path, {}, &table);
  if (!read.ok()) {
    std::fprintf(stderr, "%s\n", read.message().c_str());
    return 1;
  }
  const double readSeconds = secondsSince(start);

  // This second clock covers formula parsing, the mask, the levels, the design build and the row
  // loop.
  const auto designStart = std::chrono::steady_clock::now();
  cli::Formula formula;
  if (!cli::parseFormula("y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10 + grp", &formula)
           .ok()) {
    return 1;
  }
  // Usable rows: nothing missing among the model's variables (every column here).
  std::vector<int32_t> modelColumns(table.columns.size());
  // The generated header has 12 columns, so this lists indices 0 to 11.
  for (size_t c = 0; c < modelColumns.size(); ++c) modelColumns[c] = static_cast<int32_t>(c);
  const std::vector<uint8_t> usable = cli::completeRows(table, modelColumns);
  const int32_t grpColumn = table.findColumn("grp");
  const cli::ClassLevels grp = cli::buildClassLevels(table.columns[grpColumn], usable);
  std::vector<cli::DesignVariable> variables;
  for (const cli::CsvColumn& column : table.columns) {
    // Variables follow table order and include the response y; grp alone is passed as a class
    // variable, built from the levels found above.
    variables.push_back(column.name == "grp" ? cli::classVariable("grp", grp)
                                             : cli::continuousVariable(column));
  }
  cli::ModelDesign design;
  if (!cli::ModelDesign::build(formula, variables, &design).ok()) return 1;
  // One buffer serves all rows, so the loop times filling rather than allocation.
  std::vector<double> designRow(static_cast<size_t>(design.columnCount()));
  double checksum = 0;
  int64_t complete = 0;
  for (int64_t row = 0; row < table.rowCount; ++row) {
    complete += design.fillRow(row, designRow.data());
    // Using two cells of each row, and printing the sum, keeps the filled values observable to the
    // optimizer. Equal data should also print an equal checksum.
    checksum += designRow[1] + designRow[static_cast<size_t>(design.columnCount()) - 1];
  }
  const double designSeconds = secondsSince(designStart);
  const double totalSeconds = secondsSince(start);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes, hence the factor 1024. It is the high-water mark of the
  // whole process, generation included.
  const double peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  std::printf(
      "rows %lld, columns %zu, file %.1f MB, design columns %d, complete rows %lld "
      "(checksum %.6g)\n",
      static_cast<long long>(table.rowCount),
      table.columns.size(),
      fileBytes / 1e6,
      design.columnCount(),
      static_cast<long long>(complete),
      checksum);
  std::printf("read + type:        %.3f s  %.0f rows/s  %.0f MB/s\n",
              readSeconds,
              table.rowCount / readSeconds,
              fileBytes / 1e6 / readSeconds);
  std::printf(
      "levels + design:    %.3f s  %.0f rows/s\n", designSeconds, table.rowCount / designSeconds);
  std::printf(
      "end to end:         %.3f s  %.0f rows/s\n", totalSeconds, table.rowCount / totalSeconds);
  std::printf("peak RSS %.1f MB = %.2f x file size\n", peakBytes / 1e6, peakBytes / fileBytes);
  return 0;
}
