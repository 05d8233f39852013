// Per-observation statistics: collected by data row as the engine hands them over, then written
// with the input columns. Numbers are written in shortest round-trip form so the file reads back
// as exactly what the engine formed.
#include "cli/observation_stats.h"

#include <fstream>

#include "cli/text_format.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// Output is assembled in pieces of about this many bytes.
constexpr size_t kWriteChunk = size_t{1} << 20;

void appendField(std::string* out, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    *out += text;
    return;
  }
  out->push_back('"');
  for (const char c : text) {
    // A quote inside the cell is doubled so that it does not end the cell early: a"b is written as
    // "a""b".
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// Appends nothing for a missing value, which leaves an empty cell between the commas the caller
// writes.
void appendNumber(std::string* out, double value) {
  if (!isMissing(value)) *out += shortestNumberText(value);
}

}  // namespace

// The order must match the one in which receive() fills ObservationStatValues, since names and
// values are paired by position alone.
const std::array<const char*, 7> kObservationStatColumns = {"predicted",
                                                            "lower",
                                                            "upper",
                                                            "linear_predictor",
                                                            "linear_predictor_se",
                                                            "residual",
                                                            "pearson_residual"};

// Sizes the storage up front and fills it with missing values, so a row whose record does not
// arrive is written with empty statistics. A negative row count is treated as 0.
ObservationStatsCollector::ObservationStatsCollector(const DataProvider& provider,
                                                     int64_t rowCount,
                                                     bool perLevel)
    : provider_(provider), perLevel_(perLevel) {
  const int64_t count = rowCount > 0 ? rowCount : 0;
  ObservationStatValues missing;
  missing.fill(missingValue());
  rows_.assign(static_cast<size_t>(count), missing);
  seen_.assign(static_cast<size_t>(count), 0);
  if (perLevel_) levelRows_.resize(static_cast<size_t>(count));
  // receive() is static and finds its way back through this pointer, so the collector must stay at
  // its address while the engine holds the host object; this is why copying is deleted.
  host_.host = this;
  host_.receive = &ObservationStatsCollector::receive;
  record_.requested = 1;
}

// Files one record under the row the provider stands on. No row number is read from the record, so
// the call must come before the provider moves on. In per-level mode a row collects several
// records; otherwise its first record is kept and later ones count as misplaced.
void ObservationStatsCollector::receive(ObservationStatHost* self,
                                        const ObservationStatRecord* record,
                                        double /*predicted*/,
                                        double /*linearPredictor*/) {
  auto* collector = static_cast<ObservationStatsCollector*>(self->host);
  // Counted before the checks, so a misplaced record is in both counts; received minus misplaced
  // is the number kept.
  ++collector->received_;
  const int64_t row = collector->provider_.currentRow();
  if (collector->perLevel_) {
    // There is no test for repeats here, because several records for a row are expected; they stay
    // in order of arrival.
    if (record == nullptr || row < 0 || row >= static_cast<int64_t>(collector->levelRows_.size())) {
      ++collector->misplaced_;
      return;
    }
    std::string text(record->levelText, CLUSTFIT_OBSTAT_LEVEL_TEXT);
    // The text was copied at the full fixed length of the field, so the padding goes here. For an
    // all-blank field find_last_not_of gives npos, npos + 1 wraps to 0, and the text becomes
    // empty.
    text.erase(text.find_last_not_of(' ') + 1);
    collector->levelRows_[static_cast<size_t>(row)].push_back({record->levelNumber,
                                                               std::move(text),
                                                               {record->predicted,
                                                                record->lower,
                                                                record->upper,
                                                                record->linearPredictor,
                                                                record->linearPredictorSe,
                                                                record->rawResidual,
                                                                record->pearsonResidual}});
    return;
  }
  if (record == nullptr || row < 0 || row >= static_cast<int64_t>(collector->rows_.size()) ||
      collector->seen_[static_cast<size_t>(row)] != 0) {
    ++collector->misplaced_;
    return;
  }
  collector->seen_[static_cast<size_t>(row)] = 1;
  collector->rows_[static_cast<size_t>(row)] = {record->predicted,
                                                record->lower,
                                                record->upper,
                                                record->linearPredictor,
                                                record->linearPredictorSe,
                                                record->rawResidual,
                                                record->pearsonResidual};
}

namespace {

// The file: the header, then lines(row, &out) appends the lines of each table row.
template <typename Lines>
InputStatus writeStatsFile(const std::string& path,
                           const CsvTable& table,
                           bool perLevel,
                           Lines&& lines) {
  // Binary mode keeps each line end a single \n on every platform. An existing file at the path is
  // emptied here, before the rows are formed.
  std::ofstream file(path, std::ios::binary);
  if (!file) return InputStatus::error("--obstats " + path + ": cannot write the file");
  std::string out;
  bool first = true;
  for (const CsvColumn& column : table.columns) {
    if (!first) out.push_back(',');
    appendField(&out, column.name);
    first = false;
  }
  for (const char* name : kObservationStatColumns) {
    if (!first) out.push_back(',');
    out += name;
    first = false;
  }
  if (perLevel) out += ",level,level_text";
  out.push_back('\n');
  for (int64_t row = 0; row < table.rowCount; ++row) {
    lines(row, &out);
    // Writing in chunks keeps the whole file from piling up in memory; what is left under the
    // limit goes out after the loop.
    if (out.size() >= kWriteChunk) {
      file.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  }
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Flushing pushes buffered bytes out before success is reported. A failed write earlier in the
  // loop leaves the stream in its failed state, so this one test covers those too.
  if (!file.flush()) return InputStatus::error("--obstats " + path + ": cannot write the file");
  return InputStatus();
}

// The input cells of a row and its statistics (none: empty cells).
void appendLine(std::string* out,
                const CsvTable& table,
                int64_t row,
                const ObservationStatValues* values) {
  bool firstCell = true;
  for (const CsvColumn& column : table.columns) {
    if (!firstCell) out->push_back(',');
    appendField(out, column.cellText(row));
    firstCell = false;
  }
  // The commas are written even when values is null, so the line keeps its 7 statistic cells and
  // matches the header.
  for (size_t k = 0; k < kObservationStatColumns.size(); ++k) {
    if (!firstCell) out->push_back(',');
    if (values != nullptr) appendNumber(out, (*values)[k]);
    firstCell = false;
  }
}

}  // namespace

InputStatus writeObservationStats(const std::string& path,
                                  const CsvTable& table,
                                  const std::vector<ObservationStatValues>& rows) {
  return writeStatsFile(path, table, /*perLevel=*/false, [&](int64_t row, std::string* out) {
    const bool known = row < static_cast<int64_t>(rows.size());
    appendLine(out, table, row, known ? &rows[static_cast<size_t>(row)] : nullptr);
    out->push_back('\n');
  });
}

InputStatus writeObservationLevelStats(const std::string& path,
                                       const CsvTable& table,
                                       const std::vector<std::vector<ObservationLevelStat>>& rows) {
  return writeStatsFile(path, table, /*perLevel=*/true, [&](int64_t row, std::string* out) {
    const bool known =
        row < static_cast<int64_t>(rows.size()) && !rows[static_cast<size_t>(row)].empty();
    // The line still needs the two level cells, which appendLine() does not write, hence the two
    // extra commas.
    if (!known) {
      appendLine(out, table, row, nullptr);
      *out += ",,\n";
      return;
    }
    // The input cells are repeated for each level: a row with 3 levels gives 3 lines.
    for (const ObservationLevelStat& level : rows[static_cast<size_t>(row)]) {
      appendLine(out, table, row, &level.values);
      *out += "," + std::to_string(level.level) + ",";
      appendField(out, level.levelText);
      out->push_back('\n');
    }
  });
}

}  // namespace clustfit::cli
