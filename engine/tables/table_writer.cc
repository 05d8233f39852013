// TableWriter: creation, columns, rows and footnotes of one table through the table service.
#include "engine/tables/table_writer.h"

#include "engine/tables/labels.h"

namespace clustfit::tables {

// Drives one table through the table service: open creates it, columns are added next, the free
// setters fill cells and commitRow ends a row. The destructor drops a table that was opened but
// not finished, so a builder can return at any failure without cleaning up. A missing callback
// makes open or addColumn report failure, while commitRow and addFootnote then do nothing.
TableWriter::~TableWriter() {
  if (finished_ || table_ == nullptr) return;
  CfTableObject* object = state_->tableObject;
  if (object != nullptr && object->dropTable != nullptr) {
    object->dropTable(object, 0, 0, &table_);
  }
}

bool TableWriter::open(std::u16string_view name, std::u16string_view title) {
  CfTableObject* object = state_->tableObject;
  if (object == nullptr || object->newTable == nullptr) return false;
  CfTableSpec spec{};
  spec.flags = 0;
  // The spec borrows the caller's characters and passes their length, so the views need no
  // terminating zero but must stay valid during the newTable call. A temporary string passed to
  // open does.
  spec.name = name.data();
  spec.nameLength = static_cast<int64_t>(name.size());
  spec.title = title.empty() ? nullptr : title.data();
  spec.titleLength = static_cast<int64_t>(title.size());
  spec.reserved = 0;
  spec.owner = state_;
  table_ = object->newTable(object, &spec);
  return table_ != nullptr;
}

CfColumn* TableWriter::addColumn(
    const char16_t* name, const char16_t* label, int64_t labelLength, int32_t type, int32_t width) {
  if (table_ == nullptr || table_->addColumn == nullptr) return nullptr;
  const CfColumnSpec spec{name, label, labelLength, type, width};
  return table_->addColumn(table_, &spec);
}

CfColumn* TableWriter::addLabelledColumn(const char16_t* name,
                                         int32_t code,
                                         int32_t type,
                                         int32_t width,
                                         const CfMessageArg* args,
                                         int32_t argCount) {
  int64_t length = 0;
  const char16_t* label = formatLabel(state_, code, &length, args, argCount);
  // A label that cannot be formed does not cost the column, which is then created with an empty
  // one.
  if (label == nullptr) {
    label = u"";
    length = 0;
  }
  return addColumn(name, label, length, type, width);
}

void TableWriter::commitRow() {
  if (table_ != nullptr && table_->commitRow != nullptr) table_->commitRow(table_);
}

void TableWriter::addFootnote(int32_t code, const CfMessageArg* args, int32_t argCount) {
  if (table_ == nullptr || table_->addFootnote == nullptr) return;
  int64_t length = 0;
  const char16_t* text = formatLabel(state_, code, &length, args, argCount);
  // Unlike a column label, a footnote without text is left out altogether.
  if (text != nullptr) table_->addFootnote(table_, text, length);
}

void setDouble(CfColumn* column, double value) {
  // The setters do not check the column for null; builders must return before the first row if a
  // column could not be created.
  column->setNumber(column, &value, CLUSTFIT_NUMBER_DOUBLE);
}

void setWide(CfColumn* column, std::u16string_view text) {
  // Empty text is passed as a null pointer with length 0, whatever pointer the view holds.
  column->setText(column, text.empty() ? nullptr : text.data(), static_cast<int64_t>(text.size()));
}

void setNarrow(CfColumn* column, std::string_view text) {
  column->setNarrowText(
      column, text.empty() ? nullptr : text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace clustfit::tables
