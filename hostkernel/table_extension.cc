// The table service "qvtab". Each C record handed out (extension, table object, table, column)
// is the first member of a standard-layout wrapper that points to its C++ state, so a record's
// address leads back to that state. No exception leaves a C entry.
#include "hostkernel/table_extension.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "hostkernel/utf_convert.h"
#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

struct TableState;
struct ObjectState;

// Holds the table and a position rather than a cell pointer, because TableState::pending may move
// its cells when a column is added.
struct ColumnRecord {
  CfColumn c;
  TableState* table;
  size_t index;
};

struct TableRecord {
  CfTable c;
  TableState* state;
};

struct ObjectRecord {
  CfTableObject c;
  ObjectState* state;
};

// Invariant: columns, contents.columns, pending and each row in contents.rows have the same
// length, and index i means the same column in all of them. addColumn grows them together, which
// lets pendingCell and setNumber index without a range check.
struct TableState {
  TableRecord record;
  ObjectState* object = nullptr;
  TableContents contents;
  std::vector<std::unique_ptr<ColumnRecord>> columns;  // stable addresses
  std::vector<TableCell> pending;                      // the row being filled
};

// Owns its tables, and through them their column records, so deleting the state ends every CfTable
// and CfColumn handle that came from it. TableState::object is a plain back pointer and keeps
// nothing alive.
struct ObjectState {
  ObjectRecord record;
  std::vector<std::unique_ptr<TableState>> tables;  // creation order
  int64_t options[4] = {0, 0, 0, 0};
};

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or change the list only with registryMutex() held. It does not own the objects: createTable
// adds them and releaseObject takes them out.
std::vector<ObjectState*>& registry() {
  static std::vector<ObjectState*> objects;
  return objects;
}

// UTF-16 as UTF-8; a negative length reads to the terminator.
std::string toUtf8(const char16_t* text, int64_t length) {
  // Null counts as empty text whatever the length, so addColumn can pass an absent label straight
  // through.
  if (text == nullptr) return std::string();
  if (length < 0) return utf16ToUtf8(std::u16string_view(text));
  return utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(length)));
}

TableState* stateOf(CfTable* table) { return reinterpret_cast<TableRecord*>(table)->state; }
ObjectState* stateOf(CfTableObject* object) {
  return reinterpret_cast<ObjectRecord*>(object)->state;
}
ColumnRecord* recordOf(CfColumn* column) { return reinterpret_cast<ColumnRecord*>(column); }

// Looked up again on each call, since the address holds only until the next addColumn on the
// table.
TableCell* pendingCell(CfColumn* column) {
  ColumnRecord* record = recordOf(column);
  return &record->table->pending[record->index];
}

// Stores by the column's type as well as by the kind of the value passed. Cells belong to the row
// being filled and reach contents.rows only through commitRow.
int32_t setNumber(CfColumn* column, const void* value, int32_t kind) {
  if (column == nullptr) return CLUSTFIT_HOST_INVALID;
  // The cell is emptied before anything is checked, so a second call for the same row leaves no
  // old text or kind behind. A null value, or a kind that is not known, therefore ends with an
  // empty cell.
  TableCell* cell = pendingCell(column);
  *cell = TableCell();
  if (value == nullptr) return 0;
  const int32_t type = recordOf(column)->table->contents.columns[recordOf(column)->index].type;
  // The kind decides how many bytes are read from value, four or eight, so it must match what the
  // caller points to.
  if (kind == CLUSTFIT_NUMBER_INT32 || kind == CLUSTFIT_NUMBER_INT64) {
    const int64_t integer = kind == CLUSTFIT_NUMBER_INT32 ? *static_cast<const int32_t*>(value)
                                                          : *static_cast<const int64_t*>(value);
    // A double column gets one cell kind for all its numbers: int64 1099511627776 is stored as
    // 1099511627776.0. Integer and text columns keep the integer.
    if (type == CLUSTFIT_COLUMN_DOUBLE) {
      cell->kind = CellKind::kDouble;
      cell->number = static_cast<double>(integer);
    } else {
      cell->kind = CellKind::kInteger;
      cell->integer = integer;
    }
    return 0;
  }
  if (kind != CLUSTFIT_NUMBER_DOUBLE) return CLUSTFIT_HOST_INVALID;
  const double number = *static_cast<const double*>(value);
  // An integer column keeps whole numbers as integers; anything else stays a double so that
  // nothing is lost.
  if (type == CLUSTFIT_COLUMN_INTEGER && std::isfinite(number) && number == std::trunc(number) &&
      std::fabs(number) < 9.0e15) {
    // The 9.0e15 limit lies below 2^53 (9007199254740992), where a double still holds each whole
    // number exactly, and far inside int64_t, so the cast is defined and exact. In an integer
    // column 7.0 becomes integer 7, while 2.5 and 1.0e16 stay doubles.
    cell->kind = CellKind::kInteger;
    cell->integer = static_cast<int64_t>(number);
  } else {
    cell->kind = CellKind::kDouble;
    cell->number = number;
  }
  return 0;
}

// The bytes are stored as given, without conversion; a negative length reads to the terminator.
// Length 3 of "abcdef" stores "abc". Null with length 0 empties the cell and succeeds.
int32_t setNarrowText(CfColumn* column, const char* text, int64_t length) {
  if (column == nullptr) return CLUSTFIT_HOST_INVALID;
  try {
    TableCell* cell = pendingCell(column);
    *cell = TableCell();
    if (text == nullptr) return length == 0 ? 0 : CLUSTFIT_HOST_INVALID;
    cell->kind = CellKind::kText;
    cell->text = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

// Converts to UTF-8 before storing. Null empties the cell and succeeds, and here the length does
// not matter.
int32_t setText(CfColumn* column, const char16_t* text, int64_t length) {
  if (column == nullptr) return CLUSTFIT_HOST_INVALID;
  try {
    TableCell* cell = pendingCell(column);
    *cell = TableCell();
    if (text == nullptr) return 0;
    cell->kind = CellKind::kText;
    cell->text = toUtf8(text, length);
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

// Works in two phases: build the record and reserve room everywhere, then link and append. Columns
// may be added after rows were committed; each earlier row then gains an empty cell.
CfColumn* addColumn(CfTable* table, const CfColumnSpec* spec) {
  if (table == nullptr || spec == nullptr || spec->name == nullptr) return nullptr;
  if (spec->type != CLUSTFIT_COLUMN_INTEGER && spec->type != CLUSTFIT_COLUMN_DOUBLE &&
      spec->type != CLUSTFIT_COLUMN_TEXT) {
    return nullptr;
  }
  try {
    TableState* state = stateOf(table);
    TableColumn column;
    column.name = toUtf8(spec->name, -1);
    // Kept apart from the text because a null label and an empty one both convert to an empty
    // string.
    column.hasLabel = spec->label != nullptr;
    column.label = toUtf8(spec->label, spec->labelLength);
    column.type = spec->type;
    column.width = spec->width;

    auto record = std::make_unique<ColumnRecord>();
    record->c = CfColumn{&setNumber, &setNarrowText, &setText, nullptr};
    record->table = state;
    // The index is the column count before the append, so the first column gets 0; it must match
    // the place the later push_back calls give it.
    record->index = state->columns.size();
    state->pending.reserve(state->pending.size() + 1);
    for (auto& row : state->contents.rows) row.reserve(row.size() + 1);
    state->columns.reserve(state->columns.size() + 1);
    state->contents.columns.reserve(state->contents.columns.size() + 1);

    // Nothing below allocates: the table changes all at once or not at all.
    CfColumn* added = &record->c;
    // Callers walk the columns from firstColumn through next, so the new record is linked behind
    // the last one, or becomes the head of an empty chain.
    if (state->columns.empty()) {
      state->record.c.firstColumn = added;
    } else {
      state->columns.back()->c.next = added;
    }
    state->columns.push_back(std::move(record));
    state->contents.columns.push_back(std::move(column));
    state->pending.emplace_back();
    for (auto& row : state->contents.rows) row.emplace_back();
    return added;
  } catch (...) {
    return nullptr;
  }
}

int32_t commitRow(CfTable* table) {
  if (table == nullptr) return CLUSTFIT_HOST_INVALID;
  try {
    TableState* state = stateOf(table);
    // The row is copied, not moved: if the copy throws, pending still holds its values and no row
    // was added. Afterwards the cells are reset one by one, because pending must keep one cell per
    // column.
    state->contents.rows.push_back(state->pending);
    for (TableCell& cell : state->pending) cell = TableCell();
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

int32_t addFootnote(CfTable* table, const char16_t* text, int64_t length) {
  if (table == nullptr || text == nullptr) return CLUSTFIT_HOST_INVALID;
  try {
    stateOf(table)->contents.footnotes.push_back(toUtf8(text, length));
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

// Frees the table with its columns and rows, so its handles must not be used afterwards. The order
// of the remaining tables is unchanged.
void eraseTable(ObjectState* object, TableState* table) {
  for (auto it = object->tables.begin(); it != object->tables.end(); ++it) {
    if (it->get() == table) {
      object->tables.erase(it);
      return;
    }
  }
}

TableState* findByName(ObjectState* object, const std::string& name) {
  for (auto it = object->tables.rbegin(); it != object->tables.rend(); ++it) {
    if ((*it)->contents.name == name) return it->get();
  }
  return nullptr;
}

// A table of the same name is replaced, so handles to the older one end here. The name must have a
// positive length; a terminator is not looked for.
CfTable* newTable(CfTableObject* object, const CfTableSpec* spec) {
  if (object == nullptr || spec == nullptr || spec->name == nullptr || spec->nameLength <= 0) {
    return nullptr;
  }
  try {
    ObjectState* state = stateOf(object);
    auto table = std::make_unique<TableState>();
    table->object = state;
    table->record.state = table.get();
    table->record.c = CfTable{&addColumn, &commitRow, &addFootnote, nullptr};
    table->contents.name = toUtf8(spec->name, spec->nameLength);
    if (spec->title != nullptr) table->contents.title = toUtf8(spec->title, spec->titleLength);
    // Everything that can run out of memory comes before the older table is erased, so a failed
    // call leaves that table in place. The push_back below then has room and cannot throw.
    state->tables.reserve(state->tables.size() + 1);
    if (TableState* older = findByName(state, table->contents.name)) eraseTable(state, older);
    state->tables.push_back(std::move(table));
    return &state->tables.back()->record.c;
  } catch (...) {
    return nullptr;
  }
}

// Reads the name up to its terminator, unlike newTable, which takes a length. The two integers are
// ignored.
CfTable* findTable(CfTableObject* object, const char16_t* name, int64_t, int64_t) {
  if (object == nullptr || name == nullptr) return nullptr;
  try {
    TableState* table = findByName(stateOf(object), toUtf8(name, -1));
    return table == nullptr ? nullptr : &table->record.c;
  } catch (...) {
    return nullptr;
  }
}

int32_t dropTable(CfTableObject* object, int64_t, int64_t, CfTable** table) {
  if (object == nullptr || table == nullptr) return CLUSTFIT_HOST_INVALID;
  // A variable already set to null by an earlier drop counts as success.
  if (*table == nullptr) return 0;
  ObjectState* state = stateOf(object);
  TableState* target = stateOf(*table);
  // A table of another object is refused, and the caller's handle is left as it was.
  if (target->object != state) return CLUSTFIT_HOST_INVALID;
  eraseTable(state, target);
  *table = nullptr;
  return 0;
}

int32_t clearTables(CfTableObject* object) {
  if (object == nullptr) return CLUSTFIT_HOST_INVALID;
  stateOf(object)->tables.clear();
  return 0;
}

// Taken off the list before it is deleted, so liveTableObjects cannot hand out a pointer to a
// freed object.
void releaseObject(CfTableObject* object) {
  if (object == nullptr) return;
  ObjectState* state = stateOf(object);
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& objects = registry();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      if (*it == state) {
        objects.erase(it);
        break;
      }
    }
  }
  delete state;
}

CfTableObject* createTable(CfTableExtension* extension, const int64_t options[4], int32_t) {
  if (extension == nullptr) return nullptr;
  try {
    auto state = std::make_unique<ObjectState>();
    state->record.state = state.get();
    state->record.c =
        CfTableObject{&newTable, &findTable, &dropTable, &clearTables, &releaseObject};
    if (options != nullptr) {
      for (int i = 0; i < 4; ++i) state->options[i] = options[i];
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    // The unique_ptr still owns the state here: if push_back throws, the state is freed and
    // nothing is listed. Ownership passes to the caller only after the object is on the list.
    registry().push_back(state.get());
    return &state.release()->record.c;
  } catch (...) {
    return nullptr;
  }
}

void releaseExtension(CfTableExtension* extension) { delete extension; }

}  // namespace

void* createTableExtension() {
  auto* extension = new (std::nothrow) CfTableExtension{&releaseExtension, &createTable};
  return extension;
}

// addColumn accepts repeated names; the first match wins.
int32_t TableContents::findColumn(const std::string& columnName) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == columnName) return static_cast<int32_t>(i);
  }
  return -1;
}

// Gives a reference to the live contents, so later rows and columns show through it. The table
// must not be null.
const TableContents& tableContents(const CfTable* table) {
  return reinterpret_cast<const TableRecord*>(table)->state->contents;
}

std::vector<CfTable*> tablesOf(const CfTableObject* object) {
  std::vector<CfTable*> tables;
  for (auto& table : reinterpret_cast<const ObjectRecord*>(object)->state->tables) {
    tables.push_back(&table->record.c);
  }
  return tables;
}

CfTableObject* tableObjectOf(const CfTable* table) {
  return &reinterpret_cast<const TableRecord*>(table)->state->object->record.c;
}

// The copy lets callers walk the objects without the lock. The mutex covers the list alone; calls
// that fill or read tables take no lock.
std::vector<CfTableObject*> liveTableObjects() {
  std::lock_guard<std::mutex> lock(registryMutex());
  std::vector<CfTableObject*> objects;
  for (ObjectState* state : registry()) objects.push_back(&state->record.c);
  return objects;
}

}  // namespace clustfit::kernel
