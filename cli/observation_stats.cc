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
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void appendNumber(std::string* out, double value) {
  if (!isMissing(value)) *out += shortestNumberText(value);
}

}  // namespace

const std::array<const char*, 7> kObservationStatColumns = {"predicted",
                                                            "lower",
                                                            "upper",
                                                            "linear_predictor",
                                                            "linear_predictor_se",
                                                            "residual",
                                                            "pearson_residual"};

ObservationStatsCollector::ObservationStatsCollector(const DataProvider& provider, int64_t rowCount)
    : provider_(provider) {
  const int64_t count = rowCount > 0 ? rowCount : 0;
  ObservationStatValues missing;
  missing.fill(missingValue());
  rows_.assign(static_cast<size_t>(count), missing);
  seen_.assign(static_cast<size_t>(count), 0);
  host_.host = this;
  host_.receive = &ObservationStatsCollector::receive;
  record_.requested = 1;
}

void ObservationStatsCollector::receive(ObservationStatHost* self,
                                        const ObservationStatRecord* record,
                                        double /*predicted*/,
                                        double /*linearPredictor*/) {
  auto* collector = static_cast<ObservationStatsCollector*>(self->host);
  ++collector->received_;
  const int64_t row = collector->provider_.currentRow();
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

InputStatus writeObservationStats(const std::string& path,
                                  const CsvTable& table,
                                  const std::vector<ObservationStatValues>& rows) {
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
  out.push_back('\n');
  for (int64_t row = 0; row < table.rowCount; ++row) {
    bool firstCell = true;
    for (const CsvColumn& column : table.columns) {
      if (!firstCell) out.push_back(',');
      appendField(&out, column.cellText(row));
      firstCell = false;
    }
    const bool known = row < static_cast<int64_t>(rows.size());
    for (size_t k = 0; k < kObservationStatColumns.size(); ++k) {
      if (!firstCell) out.push_back(',');
      if (known) appendNumber(&out, rows[static_cast<size_t>(row)][k]);
      firstCell = false;
    }
    out.push_back('\n');
    if (out.size() >= kWriteChunk) {
      file.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  }
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file.flush()) return InputStatus::error("--obstats " + path + ": cannot write the file");
  return InputStatus();
}

}  // namespace clustfit::cli
