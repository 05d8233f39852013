// Pair design files of --logor matrix:FILE and pairs:FILE: any text is either refused with a
// message or gives rows of finite design values whose positions resolve to pairs a < b, each
// pair of the positions exactly once. The first byte chooses a matrix or a pairs file (led by
// a subject column "id") and positions by number or by the levels a, b, c.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/pair_design_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pairs = (data[0] & 1) != 0;
  const bool levels = (data[0] & 2) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> subjects =
      pairs ? std::vector<std::string>{"id"} : std::vector<std::string>{};
  clustfit::cli::PairDesignFile file;
  if (!clustfit::cli::parsePairDesignText(text, "fuzz.csv", subjects, &file).ok()) return 0;
  const size_t q = file.designNames.size();
  if (q == 0 || file.rows.empty()) std::abort();
  for (const clustfit::cli::PairDesignRow& row : file.rows) {
    if (row.design.size() != q || row.subject.size() != subjects.size()) std::abort();
    for (const double value : row.design) {
      if (!std::isfinite(value)) std::abort();
    }
  }
  const std::vector<std::string> within =
      levels ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{};
  std::vector<std::string> positions;
  if (!clustfit::cli::pairDesignPositions(file, within, &positions).ok()) return 0;
  std::vector<int64_t> rows(file.rows.size());
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int64_t>(r);
  std::vector<double> values;
  if (!clustfit::cli::resolvePairBlock(file, rows, positions, "", &values).ok()) return 0;
  const size_t d = positions.size();
  const size_t width = 2 + q;
  if (values.size() != rows.size() * width || rows.size() != d * (d - 1) / 2) std::abort();
  std::set<std::pair<double, double>> seen;
  for (size_t at = 0; at < values.size(); at += width) {
    const double a = values[at];
    const double b = values[at + 1];
    if (!(a >= 0 && a < b && b < static_cast<double>(d))) std::abort();
    if (!seen.emplace(a, b).second) std::abort();
  }
  return 0;
}
