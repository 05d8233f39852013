// The program's side of the per-observation statistics (--obstats FILE): the host object whose
// callback keeps the engine's record of each observation under the provider's current data row,
// and the CSV file of the input columns followed by "predicted", "lower", "upper",
// "linear_predictor", "linear_predictor_se", "residual" and "pearson_residual", one row per
// input row in file order, missing values as empty cells. A multinomial fit gives one row per
// input row and response level instead, with the columns "level" and "level_text" last.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/input_status.h"
#include "include/clustfit/obstats.h"

namespace clustfit::cli {

// The statistics of one data row, in the order of the file's columns.
using ObservationStatValues = std::array<double, 7>;

// The names of the statistics' columns, in order.
extern const std::array<const char*, 7> kObservationStatColumns;

// The statistics of one response level of a data row (multinomial fits).
struct ObservationLevelStat {
  int32_t level;          // 1-based
  std::string levelText;  // trailing blanks removed
  ObservationStatValues values;
};

class ObservationStatsCollector {
 public:
  // `rowCount` data rows, each with all statistics missing until its record arrives. `provider`
  // tells the current data row and must outlive the collector. `perLevel`: the engine hands over
  // one record per response level of each row (multinomial fits), kept in levelRows().
  ObservationStatsCollector(const DataProvider& provider, int64_t rowCount, bool perLevel = false);
  ObservationStatsCollector(const ObservationStatsCollector&) = delete;
  ObservationStatsCollector& operator=(const ObservationStatsCollector&) = delete;

  // What observationStatistics takes: the host object and the record, which asks for every
  // observation's statistics.
  ObservationStatHost* host() { return &host_; }
  ObservationStatRecord* record() { return &record_; }

  // Records handed over, and those that arrived outside the data rows or twice for one row.
  int64_t received() const { return received_; }
  int64_t misplaced() const { return misplaced_; }
  const std::vector<ObservationStatValues>& rows() const { return rows_; }
  bool perLevel() const { return perLevel_; }
  const std::vector<std::vector<ObservationLevelStat>>& levelRows() const { return levelRows_; }

 private:
  static void receive(ObservationStatHost* self,
                      const ObservationStatRecord* record,
                      double predicted,
                      double linearPredictor);

  const DataProvider& provider_;
  ObservationStatHost host_{};
  ObservationStatRecord record_{};
  std::vector<ObservationStatValues> rows_;
  bool perLevel_ = false;
  std::vector<std::vector<ObservationLevelStat>> levelRows_;
  std::vector<uint8_t> seen_;
  int64_t received_ = 0;
  int64_t misplaced_ = 0;
};

// Writes the CSV of `table`'s columns followed by the statistics of `rows` (one per table row)
// to `path`. Text cells are quoted when they hold a comma, a quote or a line break.
InputStatus writeObservationStats(const std::string& path,
                                  const CsvTable& table,
                                  const std::vector<ObservationStatValues>& rows);

// The same file for a multinomial fit: one line per level of each table row (a row without
// levels gets one line with every statistic empty), then "level" and "level_text".
InputStatus writeObservationLevelStats(const std::string& path,
                                       const CsvTable& table,
                                       const std::vector<std::vector<ObservationLevelStat>>& rows);

}  // namespace clustfit::cli
