// The weights come back one value per call of emitValue; the program calls the engine from one
// thread, so the collecting vector is reached through one pointer set for the call.
#include "cli/weights_export.h"

#include <algorithm>
#include <fstream>
#include <numeric>

#include "cli/text_format.h"

namespace clustfit::cli {
namespace {

std::vector<double>* collecting = nullptr;

void keepValue(EngineInstance* /*instance*/, double value) {
  if (collecting != nullptr) collecting->push_back(value);
}

void appendField(std::string* out, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    *out += text;
    return;
  }
  out->push_back('"');
  for (const char c : text) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

}  // namespace

std::vector<double> collectWeights(EngineInstance* instance) {
  std::vector<double> weights;
  if (instance == nullptr || instance->entryPoints == nullptr ||
      instance->entryPoints->emitWeights == nullptr || instance->hostCallbacks == nullptr) {
    return weights;
  }
  instance->hostCallbacks->emitValue = &keepValue;
  collecting = &weights;
  static_cast<void>(instance->entryPoints->emitWeights(instance));
  collecting = nullptr;
  instance->hostCallbacks->emitValue = nullptr;
  return weights;
}

InputStatus placeWeights(const DataProvider& provider,
                         const std::vector<double>& emitted,
                         std::vector<double>* byRow) {
  const std::vector<uint8_t>& usable = provider.request().usable;
  const std::vector<int32_t>& subjects = provider.subjectLevels().rowLevels;
  const std::vector<int32_t>& within = provider.withinLevels().rowLevels;
  std::vector<int64_t> rows;
  for (size_t row = 0; row < usable.size(); ++row) {
    if (usable[row] != 0) rows.push_back(static_cast<int64_t>(row));
  }
  const auto levelOf = [](const std::vector<int32_t>& levels, int64_t row) {
    return levels.empty() ? 0 : levels[static_cast<size_t>(row)];
  };
  std::stable_sort(rows.begin(), rows.end(), [&](int64_t a, int64_t b) {
    const int32_t sa = levelOf(subjects, a);
    const int32_t sb = levelOf(subjects, b);
    if (sa != sb) return sa < sb;
    return levelOf(within, a) < levelOf(within, b);
  });
  if (rows.size() != emitted.size()) {
    return InputStatus::error("--weights-out: the engine gave " + std::to_string(emitted.size()) +
                              " weights for " + std::to_string(rows.size()) + " rows used");
  }
  byRow->assign(usable.size(), missingValue());
  for (size_t i = 0; i < rows.size(); ++i) (*byRow)[static_cast<size_t>(rows[i])] = emitted[i];
  return InputStatus();
}

InputStatus writeWeights(const std::string& path,
                         const CsvTable& table,
                         const std::vector<double>& byRow) {
  std::ofstream file(path, std::ios::binary);
  if (!file) return InputStatus::error("--weights-out " + path + ": cannot write the file");
  // Written a piece at a time: the whole text would be a second copy of the table.
  constexpr size_t kPiece = size_t{1} << 20;
  std::string out;
  out.reserve(kPiece + 4096);
  for (const CsvColumn& column : table.columns) {
    appendField(&out, column.name);
    out.push_back(',');
  }
  out += "ip_weight\n";
  for (int64_t row = 0; row < table.rowCount; ++row) {
    for (const CsvColumn& column : table.columns) {
      // A number's text never needs quotes.
      if (!column.isNumeric()) {
        appendField(&out, column.cellText(row));
      } else if (!column.isMissingAt(row)) {
        appendShortestNumber(&out, column.values()[static_cast<size_t>(row)]);
      }
      out.push_back(',');
    }
    const double weight =
        row < static_cast<int64_t>(byRow.size()) ? byRow[static_cast<size_t>(row)] : missingValue();
    if (!isMissing(weight)) appendShortestNumber(&out, weight);
    out.push_back('\n');
    if (out.size() >= kPiece) {
      file.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  }
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file.flush()) return InputStatus::error("--weights-out " + path + ": cannot write the file");
  return InputStatus();
}

}  // namespace clustfit::cli
