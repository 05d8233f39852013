// Host extension "qvtab": the table-output service. A table object holds named tables; a table
// has typed columns, committed rows and footnotes. The engine builds its result tables here and
// the host reads, prints and exports them. Plain C: records of function pointers; texts are
// UTF-16 with lengths in characters unless stated narrow (UTF-8). One thread at a time per
// table object.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Column types.
#define CLUSTFIT_COLUMN_INTEGER 0
#define CLUSTFIT_COLUMN_DOUBLE 3
#define CLUSTFIT_COLUMN_TEXT 4

// setNumber kinds: what the value address points to.
#define CLUSTFIT_NUMBER_DOUBLE 1  // a double (the host's missing value gives a missing cell)
#define CLUSTFIT_NUMBER_INT32 2   // an int32_t
#define CLUSTFIT_NUMBER_INT64 3   // an int64_t

typedef struct CfTableExtension CfTableExtension;
typedef struct CfTableObject CfTableObject;
typedef struct CfTable CfTable;
typedef struct CfColumn CfColumn;

typedef struct CfTableSpec {
  int32_t flags;         // 0
  const char16_t* name;  // table name, e.g. u"ParmInfo"
  int64_t nameLength;
  const char16_t* title;  // printed title, or none
  int64_t titleLength;
  uint8_t reserved;  // 0
  void* owner;       // the creator's record (the engine passes its fit state); not read
} CfTableSpec;

typedef struct CfColumnSpec {
  const char16_t* name;   // null-terminated fixed ASCII word addressing the column ("Estimate")
  const char16_t* label;  // printed heading, or none
  int64_t labelLength;
  int32_t type;   // CLUSTFIT_COLUMN_INTEGER, _DOUBLE or _TEXT
  int32_t width;  // characters for text, 8 for doubles, 4 for integers
} CfColumnSpec;

// A column; its operations set the cell of the row being filled (a later call replaces the
// cell). Each gives 0, or CLUSTFIT_HOST_INVALID for a bad argument.
struct CfColumn {
  // `value` points to a number of `kind` (CLUSTFIT_NUMBER_*); none gives an empty cell.
  int32_t (*setNumber)(CfColumn* column, const void* value, int32_t kind);
  // Narrow UTF-8 text; none with length 0 gives an empty cell; a negative length means
  // null-terminated.
  int32_t (*setNarrowText)(CfColumn* column, const char* text, int64_t length);
  // UTF-16 text; none gives an empty cell; a negative length means null-terminated.
  int32_t (*setText)(CfColumn* column, const char16_t* text, int64_t length);
  // The next column of the table in order, or none after the last.
  CfColumn* next;
};

struct CfTable {
  // Appends a column (earlier rows get an empty cell in it); none on a bad spec.
  CfColumn* (*addColumn)(CfTable* table, const CfColumnSpec* spec);
  // Appends the row being filled (cells not set are empty) and starts an empty one; gives 0.
  int32_t (*commitRow)(CfTable* table);
  // Appends a footnote printed below the table; gives 0.
  int32_t (*addFootnote)(CfTable* table, const char16_t* text, int64_t length);
  // The first column, or none before the first addColumn.
  CfColumn* firstColumn;
};

struct CfTableObject {
  // A new empty table; one of the same name is dropped first. None on a bad spec.
  CfTable* (*newTable)(CfTableObject* object, const CfTableSpec* spec);
  // The table named `name` (null-terminated UTF-16), or none. `a` and `b` are 0.
  CfTable* (*findTable)(CfTableObject* object, const char16_t* name, int64_t a, int64_t b);
  // Drops *table (its columns become invalid) and sets *table to none. `a` and `b` are 0.
  int32_t (*dropTable)(CfTableObject* object, int64_t a, int64_t b, CfTable** table);
  // Drops every table.
  int32_t (*clearTables)(CfTableObject* object);
  // Frees the object and its tables.
  void (*release)(CfTableObject* object);
};

struct CfTableExtension {
  // Frees the extension record; table objects made by it stay valid until their own release.
  void (*release)(CfTableExtension* extension);
  // A new empty table object. `options` are {1, 0, 1, creator's record}; flags 0.
  CfTableObject* (*createTable)(CfTableExtension* extension,
                                const int64_t options[4],
                                int32_t flags);
};

#ifdef __cplusplus
}  // extern "C"
#endif
