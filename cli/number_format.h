// Numbers of a printed column: one notation and one number of decimals for the whole column, so
// that the decimal points line up and a reader compares magnitudes at a glance.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace clustfit::cli {

// Texts of `values` as one column, each showing at least `digits` significant digits where the
// value has them. Fixed notation with the decimals the most demanding value needs, unless that
// is wider than scientific notation with a common mantissa length, which the column then uses
// throughout. Missing values give ".", other non-finite values "nan", "inf" or "-inf"; they do
// not take part in the choice.
std::vector<std::string> formatNumberColumn(std::span<const double> values, int digits = 7);

}  // namespace clustfit::cli
