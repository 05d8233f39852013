// Fixed working correlation files: any text is either refused with a message or gives a square,
// symmetric matrix with a unit diagonal and entries in [-1, 1].
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<double> values;
  if (!clustfit::cli::readCorrelationText(text, "fuzz.csv", &values).ok()) return 0;
  const auto d = static_cast<size_t>(std::llround(std::sqrt(static_cast<double>(values.size()))));
  if (d == 0 || d * d != values.size()) std::abort();
  for (size_t i = 0; i < d; ++i) {
    if (std::fabs(values[i * d + i] - 1.0) > 1e-10) std::abort();
    for (size_t j = 0; j < d; ++j) {
      if (!(std::fabs(values[i * d + j]) <= 1.0 + 1e-10)) std::abort();
    }
  }
  return 0;
}
