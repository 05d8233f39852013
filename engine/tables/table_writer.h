// One table being built in the instance's table object. The writer owns the partial table: unless
// finish() is called, its destructor drops the table, so a builder that gives up (or unwinds)
// never leaves half a table for the host to find.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/fit_state.h"
#include "include/clustfit/ext_table.h"

namespace clustfit::tables {

class TableWriter {
 public:
  explicit TableWriter(core::FitState* state) : state_(state) {}
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Creates the table `name` (flags 0, the FitState as its owner) with `title`, which may be
  // empty for none. False without a table object or when the service refuses the table.
  bool open(std::u16string_view name, std::u16string_view title);

  // Appends a column; `name` is a fixed terminated word, `label` none or a formatted text of
  // `labelLength` characters. None when the service refuses the column.
  CfColumn* addColumn(const char16_t* name,
                      const char16_t* label,
                      int64_t labelLength,
                      int32_t type,
                      int32_t width);

  // Appends a column whose label is catalogue message `code`; a label that cannot be formatted
  // becomes an empty one.
  CfColumn* addLabelledColumn(const char16_t* name,
                              int32_t code,
                              int32_t type,
                              int32_t width,
                              const CfMessageArg* args = nullptr,
                              int32_t argCount = 0);

  // Appends the row being filled.
  void commitRow();

  // Adds catalogue message `code` as a footnote; nothing when it cannot be formatted.
  void addFootnote(int32_t code, const CfMessageArg* args = nullptr, int32_t argCount = 0);

  // Keeps the table: the destructor will no longer drop it.
  void finish() { finished_ = true; }

  CfTable* table() const { return table_; }

 private:
  core::FitState* state_;
  CfTable* table_ = nullptr;
  bool finished_ = false;
};

// Cell setters for the row being filled. Numbers go in as doubles; a missing value gives the
// host's missing cell.
void setDouble(CfColumn* column, double value);
void setWide(CfColumn* column, std::u16string_view text);
void setNarrow(CfColumn* column, std::string_view text);

// The table's width for a text: its UTF-16 length as an int32.
inline int32_t widthOf(std::u16string_view text) { return static_cast<int32_t>(text.size()); }

}  // namespace clustfit::tables
