// The table service "qvtab" (include/clustfit/ext_table.h) and the host's C++ view of the
// tables it holds: the program reads finished tables through this view to print and export
// them. Texts are kept as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/clustfit/ext_table.h"

namespace clustfit::kernel {

// A new CfTableExtension record (registered under u"qvtab"), or none when memory is short.
void* createTableExtension();

enum class CellKind : uint8_t { kEmpty = 0, kInteger = 1, kDouble = 2, kText = 3 };

struct TableCell {
  CellKind kind = CellKind::kEmpty;
  int64_t integer = 0;  // kInteger
  double number = 0;    // kDouble; may be the missing value (isMissing)
  std::string text;     // kText, UTF-8
};

struct TableColumn {
  std::string name;
  std::string label;                    // empty when the column has none
  bool hasLabel = false;                // a label was given (possibly empty)
  int32_t type = CLUSTFIT_COLUMN_TEXT;  // CLUSTFIT_COLUMN_INTEGER, _DOUBLE or _TEXT
  int32_t width = 0;
};

// A table's contents; a plain value that may be copied out and outlive the table object.
struct TableContents {
  std::string name;
  std::string title;  // empty without a title
  std::vector<TableColumn> columns;
  // Committed rows; each has one cell per column.
  std::vector<std::vector<TableCell>> rows;
  std::vector<std::string> footnotes;

  // Index of the column named `name`, or -1.
  int32_t findColumn(const std::string& columnName) const;
};

// The contents of a table made by this service (a handle the engine gave out, or one the host
// made itself). Valid until the table is dropped or its object released.
const TableContents& tableContents(const CfTable* table);

// The tables of a table object in creation order (a table re-created under an existing name
// moves to the end).
std::vector<CfTable*> tablesOf(const CfTableObject* object);

// The table object holding `table`.
CfTableObject* tableObjectOf(const CfTable* table);

// Every table object made by this service and not yet released, oldest first. The program uses
// it to reach the object the engine created, where it builds its own tables (such as
// "ModelInfo") for the engine to find. Thread-safe.
std::vector<CfTableObject*> liveTableObjects();

}  // namespace clustfit::kernel
