// Reading the program's JSON output in tests: a table by its name and a cell as a number.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace clustfit::testing {

// The table called `name` in the program's JSON output; none when there is no such table, or
// when the text was not the program's JSON output at all (a failed run).
inline const nlohmann::json* findTable(const nlohmann::json& output, const std::string& name) {
  if (!output.is_object() || !output.contains("tables")) return nullptr;
  for (const nlohmann::json& table : output.at("tables")) {
    if (table.at("name") == name) return &table;
  }
  return nullptr;
}

// A numeric cell's value; NaN for a missing value (null) or a text.
inline double number(const nlohmann::json& cell) {
  return cell.is_number() ? cell.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace clustfit::testing
