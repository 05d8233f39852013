// The user's log odds ratio designs of --logor matrix:FILE and pairs:FILE. A matrix file holds
// one row per pair of positions: two position columns, then q design columns. A pairs file
// leads with the --subject columns (same names, same order) and holds such rows per subject.
// Positions are the --within levels as written, or 1-based positions without --within. Every
// pair of positions (of every subject) must be given exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input_status.h"

namespace clustfit::cli {

struct PairDesignRow {
  std::vector<std::string> subject;  // the subject cells (pairs files)
  std::string first;                 // the two position cells as written
  std::string second;
  std::vector<double> design;  // q values
  int64_t line = 0;            // line of the file (messages)
};

struct PairDesignFile {
  std::string source;                    // the file's name in messages
  std::vector<std::string> designNames;  // the q design column names
  std::vector<PairDesignRow> rows;
};

// Parses `text` (`source` names it in messages); `subjectNames` are the --subject variables a
// pairs file leads with, none for a matrix file. Fails with a message naming the file and line:
// a header without the subject columns, fewer than three further columns, a row of another
// width, a missing or non-numeric design value.
InputStatus parsePairDesignText(std::string_view text,
                                std::string_view source,
                                const std::vector<std::string>& subjectNames,
                                PairDesignFile* out);

// Reads and parses `path`.
InputStatus readPairDesignFile(const std::string& path,
                               const std::vector<std::string>& subjectNames,
                               PairDesignFile* out);

// The positions a design names: `withinLevels` (the texts of the --within levels, in position
// order) when given; otherwise 1 .. d with d the largest whole number the file names. Fails for
// a position that is not a level, or not a whole number of at least 1.
InputStatus pairDesignPositions(const PairDesignFile& file,
                                const std::vector<std::string>& withinLevels,
                                std::vector<std::string>* positions);

// One design block: the rows of one matrix file, or of one subject of a pairs file, resolved
// to 0-based positions a < b against `positions`, in the file's order; `rows` are indexes into
// file.rows. Each row of the result is a, b, then the q design values. Fails, naming the pair
// (and `subjectText` when not empty), for a pair given twice, a pair of a position with itself
// or a pair that is missing.
InputStatus resolvePairBlock(const PairDesignFile& file,
                             const std::vector<int64_t>& rows,
                             const std::vector<std::string>& positions,
                             const std::string& subjectText,
                             std::vector<double>* values);

}  // namespace clustfit::cli
