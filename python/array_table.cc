// Python columns to the front end's table; see array_table.h.
#include "python/array_table.h"

#include <cmath>
#include <cstdint>
#include <span>

#include "include/clustfit/status.h"

namespace py = pybind11;

namespace clustfit::python {
namespace {

using FloatArray = py::array_t<double, py::array::c_style>;
using CodeArray = py::array_t<int32_t, py::array::c_style>;

// Turns the Python list of column tuples into a cli::CsvTable, one tuple at a time.
// buildArrayTable tells numeric from text columns by tuple length, checks the shape, lets
// addNumeric or addText fill a fresh column, and then compares row counts before appending it. A
// numeric column without NaN only points into the Python array's memory, so the list must outlive
// the table's use. A throw leaves the table with the columns added so far.
void addNumeric(const std::string& name, const FloatArray& array, cli::CsvColumn* column) {
  const std::span<const double> values(array.data(), static_cast<size_t>(array.size()));
  bool hasNaN = false;
  for (const double value : values) {
    if (std::isinf(value)) throw py::value_error("column '" + name + "' holds an infinite value");
    hasNaN |= std::isnan(value);
  }
  column->type = cli::ColumnType::kNumeric;
  if (!hasNaN) {
    column->borrowed = values;
    // An empty span reads as "not borrowed"; an empty column has nothing to borrow anyway.
    return;
  }
  column->numbers.assign(values.begin(), values.end());
  for (double& value : column->numbers) {
    // An ordinary NaN such as 0x7FF8000000000000 has top bits 0x7FF8, which isMissing does not
    // accept, so each NaN is rewritten with the 0xFFFF pattern. The work is done on the copy,
    // which leaves the caller's array unchanged.
    if (std::isnan(value)) value = missingValue();
  }
}

// Texts enter the dictionary in list order, so a code is the index of its text. With three texts
// the accepted codes are -1, 0, 1 and 2.
void addText(const std::string& name,
             const CodeArray& codes,
             const py::list& texts,
             cli::CsvColumn* column) {
  column->type = cli::ColumnType::kText;
  for (const py::handle text : texts) column->dictionary.push_back(text.cast<std::string>());
  const auto count = static_cast<int32_t>(column->dictionary.size());
  column->textIds.assign(codes.data(), codes.data() + codes.size());
  for (const int32_t code : column->textIds) {
    if (code < -1 || code >= count) {
      throw py::value_error("column '" + name + "': level code out of range");
    }
  }
}

}  // namespace

void buildArrayTable(const py::list& columns, const std::string& source, cli::CsvTable* table) {
  table->source = source;
  // -1 marks that no column has set the count yet, which keeps it apart from a first column of
  // zero rows.
  table->rowCount = -1;
  table->columns.reserve(columns.size());
  for (const py::handle item : columns) {
    const auto entry = item.cast<py::tuple>();
    cli::CsvColumn column;
    column.name = entry[0].cast<std::string>();
    int64_t rows = 0;
    if (entry.size() == 2) {
      // Only an array that already has this layout is borrowed; a converted copy would die
      // before the table is read.
      if (!FloatArray::check_(entry[1])) {
        throw py::type_error("column '" + column.name +
                             "': values must be a contiguous float64 array");
      }
      const auto values = entry[1].cast<FloatArray>();
      if (values.ndim() != 1) throw py::value_error("column '" + column.name + "' is not 1-D");
      addNumeric(column.name, values, &column);
      rows = values.size();
    } else {
      const auto codes = entry[1].cast<CodeArray>();
      if (codes.ndim() != 1) throw py::value_error("column '" + column.name + "' is not 1-D");
      addText(column.name, codes, entry[2].cast<py::list>(), &column);
      rows = codes.size();
    }
    if (table->rowCount >= 0 && rows != table->rowCount) {
      throw py::value_error("column '" + column.name + "' has " + std::to_string(rows) +
                            " rows, the others " + std::to_string(table->rowCount));
    }
    table->rowCount = rows;
    table->columns.push_back(std::move(column));
  }
  // An empty column list leaves the -1 marker in place; readers of the table get zero rows
  // instead.
  if (table->rowCount < 0) table->rowCount = 0;
}

}  // namespace clustfit::python
