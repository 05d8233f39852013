// The weights come back one value per call of emitValue; the program calls the engine from one
// thread, so the collecting vector is reached through one pointer set for the call.
#include "cli/weights_export.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string_view>

#include "cli/text_format.h"

namespace clustfit::cli {
namespace {

std::vector<double>* collecting = nullptr;

void keepValue(EngineInstance* /*instance*/, double value) {
  if (collecting != nullptr) collecting->push_back(value);
}

// The file's text a piece at a time: the whole text would be a second copy of the table.
class PieceWriter {
 public:
  explicit PieceWriter(std::ofstream* file) : file_(file), text_(kPiece) {}

  // Room for `count` characters at the end of the text; commit() keeps what was written there.
  char* room(size_t count) {
    if (used_ + count > text_.size()) {
      flush();
      if (count > text_.size()) text_.resize(count);
    }
    return text_.data() + used_;
  }
  void commit(const char* end) { used_ = static_cast<size_t>(end - text_.data()); }
  void append(const char* text, size_t count) {
    char* at = room(count);
    std::memcpy(at, text, count);
    commit(at + count);
  }
  void push(char c) { append(&c, 1); }
  void flush() {
    file_->write(text_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  std::ofstream* file_;
  std::vector<char> text_;
  size_t used_ = 0;
};

void appendField(PieceWriter* out, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out->append(text.data(), text.size());
    return;
  }
  out->push('"');
  for (const char c : text) {
    if (c == '"') out->push('"');
    out->push(c);
  }
  out->push('"');
}

// The text of the number a column wrote last: covariates of the subject and subject weights
// repeat on every visit, and to_chars costs more than a comparison and a copy.
class LastNumber {
 public:
  void append(PieceWriter* out, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if (length_ > 0 && bits == bits_) {
      out->append(text_, length_);
      return;
    }
    char* at = out->room(kShortestNumberRoom);
    char* end = writeShortestNumber(at, value);
    length_ = static_cast<size_t>(end - at);
    std::memcpy(text_, at, length_);
    bits_ = bits;
    out->commit(end);
  }

 private:
  uint64_t bits_ = 0;
  size_t length_ = 0;  // 0: none yet
  char text_[kShortestNumberRoom] = {};
};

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
  PieceWriter out(&file);
  for (const CsvColumn& column : table.columns) {
    appendField(&out, column.name);
    out.push(',');
  }
  constexpr std::string_view kWeightName = "ip_weight\n";
  out.append(kWeightName.data(), kWeightName.size());
  std::vector<const double*> numbers;
  for (const CsvColumn& column : table.columns) {
    numbers.push_back(column.isNumeric() ? column.values().data() : nullptr);
  }
  std::vector<LastNumber> last(table.columns.size() + 1);
  for (int64_t row = 0; row < table.rowCount; ++row) {
    for (size_t c = 0; c < table.columns.size(); ++c) {
      // A number's text never needs quotes.
      if (numbers[c] == nullptr) {
        appendField(&out, table.columns[c].cellText(row));
      } else if (const double value = numbers[c][row]; !isMissing(value)) {
        last[c].append(&out, value);
      }
      out.push(',');
    }
    const double weight =
        row < static_cast<int64_t>(byRow.size()) ? byRow[static_cast<size_t>(row)] : missingValue();
    if (!isMissing(weight)) last.back().append(&out, weight);
    out.push('\n');
  }
  out.flush();
  if (!file.flush()) return InputStatus::error("--weights-out " + path + ": cannot write the file");
  return InputStatus();
}

}  // namespace clustfit::cli
