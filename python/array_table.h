// Columns of a Python data frame as the front end's table. Numeric columns are float64 arrays
// read in place when they hold no NaN (the host's missing value is a NaN of its own, so an array
// with NaN is copied once with NaN made missing); text columns arrive as integer codes (-1 for
// missing) with their distinct texts.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "cli/csv_reader.h"

namespace clustfit::python {

// Builds `table` from `columns`, a list of (name, values) for numeric columns (a contiguous
// 1-D float64 array) or (name, codes, texts) for text columns (a contiguous 1-D int32 array and
// a list of str). Borrowed arrays are kept alive by the caller's list. Raises ValueError for an
// infinite value, codes out of range, or columns of unequal length.
void buildArrayTable(const pybind11::list& columns,
                     const std::string& source,
                     cli::CsvTable* table);

}  // namespace clustfit::python
