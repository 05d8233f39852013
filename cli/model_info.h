// The host's "ModelInfo" table: what was fitted (data set, response, distribution, link and the
// weight, frequency and offset variables). The host builds it in the engine's table object,
// where the engine's result item 6 finds it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/request.h"
#include "include/clustfit/ext_table.h"

namespace clustfit::cli {

// (Description, Value) rows in print order.
std::vector<std::pair<std::string, std::string>> modelInfoRows(const FitRequest& request,
                                                               const CsvTable& table);

// Display names of a distribution request and of the link in force.
std::string distributionLabel(const FitRequest& request);
std::string linkLabel(const FitRequest& request);

// Creates table "ModelInfo" (columns "Description" and "Value", text) in `object` with `rows`;
// gives the table, or none when the table object refuses a table or a column.
CfTable* writeModelInfoTable(CfTableObject* object,
                             const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace clustfit::cli
