// CSV reading over one in-memory copy of the file. The data rows are split at line feeds into
// chunks read on threads of their own; a chunk checks the row structure, types the columns,
// parses numeric cells and interns text cells, and a column found to be text only after some
// numbers sends a catch-up pass over the chunk's rows before that point. The chunks are joined
// in file order, with the types, numbers and text ids the reading of the whole file on one
// thread gives. A chunk that fails, or a split that falls inside a quoted field, sends the
// whole file through that single reading, whose messages name the line. Nothing is allocated
// per numeric cell.
#include "cli/csv_reader.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "cli/text_format.h"
#include "hostkernel/huge_pages.h"
#include "hostkernel/kernel_object.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

// A field's content: inside the quotes for a quoted field; `escaped` when it holds doubled
// quotes that must be undone before use.
struct Field {
  const char* begin;
  const char* end;
  bool escaped;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(const char* begin, const char* end) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// Walks the text row by row. `data[size]` must be readable and hold '\n' (the sentinel that ends
// the scan of an unquoted last field). The visitor's field(column, field, line) and
// endRow(fieldCount, line) return an InputStatus; scanning stops at the first failure. Before
// an unquoted field the visitor's numberCell(column, begin) may take the field whole: it gives
// the field's end, or none to have it scanned and handed to field() as usual.
class Scanner {
 public:
  Scanner(const char* data, size_t size, char delimiter, std::string_view source)
      : p_(data), end_(data + size), delimiter_(delimiter), source_(source) {}

  bool atEnd() {
    // Blank lines carry no row.
    while (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) {
      if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') ++p_;
      ++p_;
      ++line_;
    }
    return p_ >= end_;
  }

  int64_t line() const { return line_; }
  const char* position() const { return p_; }
  char delimiter() const { return delimiter_; }

  // A scanner over the same text from `at` (a row start), counting lines from 1 there.
  Scanner restartedAt(const char* at) const {
    Scanner scanner = *this;
    scanner.p_ = at;
    scanner.line_ = 1;
    return scanner;
  }

  template <class Visitor>
  InputStatus scanRow(Visitor& visitor) {
    const int64_t rowLine = line_;
    int32_t column = 0;
    for (;;) {
      Field field;
      if (*p_ == '"') {
        InputStatus status = scanQuoted(&field, rowLine, column);
        if (!status.ok()) return status;
      } else if (const char* taken = visitor.numberCell(column, p_); taken != nullptr) {
        p_ = taken;
        ++column;
        if (p_ < end_ && *p_ == delimiter_) {
          ++p_;
          continue;
        }
        break;
      } else {
        field.begin = p_;
        const char delimiter = delimiter_;
        const char* p = p_;
        while (*p != delimiter && *p != '\n' && *p != '\r') ++p;
        field.end = p;
        field.escaped = false;
        p_ = p;
      }
      InputStatus status = visitor.field(column, field, rowLine);
      if (!status.ok()) return status;
      ++column;
      if (p_ < end_ && *p_ == delimiter_) {
        ++p_;
        continue;
      }
      break;
    }
    if (p_ < end_) {
      if (*p_ == '\r') ++p_;
      if (p_ < end_ && *p_ == '\n') ++p_;
      ++line_;
    }
    return visitor.endRow(column, rowLine);
  }

  std::string where(int64_t line) const {
    return std::string(source_) + ":" + std::to_string(line);
  }

 private:
  InputStatus scanQuoted(Field* field, int64_t rowLine, int32_t column) {
    const int64_t startLine = line_;
    const char* q = p_ + 1;
    field->begin = q;
    field->escaped = false;
    for (;;) {
      const char* close = static_cast<const char*>(std::memchr(q, '"', end_ - q));
      if (close == nullptr) {
        return InputStatus::error(where(rowLine) + ": column " + std::to_string(column + 1) +
                                  ": unterminated quoted field starting at line " +
                                  std::to_string(startLine));
      }
      line_ += std::count(q, close, '\n');
      if (close + 1 < end_ && close[1] == '"') {
        field->escaped = true;
        q = close + 2;
        continue;
      }
      field->end = close;
      p_ = close + 1;
      break;
    }
    if (p_ < end_ && *p_ != delimiter_ && *p_ != '\n' && *p_ != '\r') {
      return InputStatus::error(where(rowLine) + ": column " + std::to_string(column + 1) +
                                ": unexpected character '" + std::string(1, *p_) +
                                "' after a closing quote");
    }
    return InputStatus();
  }

  const char* p_;
  const char* end_;
  char delimiter_;
  std::string_view source_;
  int64_t line_ = 1;
};

// A plain decimal's digits as read: the digits as an integer, the significant digits (leading
// zeros do not count) and the digits after the point.
struct PlainDecimal {
  uint64_t mantissa = 0;
  int digits = 0;
  int fractionDigits = 0;
  bool anyDigit = false;
  bool point = false;
};

// Reads digits and at most one point from p up to `end` (none: up to the first other
// character) and gives where it stopped; stops early, past the 16th significant digit (digits
// then above 15), where the mantissa could soon wrap.
const char* scanPlainDecimal(const char* p, const char* end, PlainDecimal* d) {
  for (; p != end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      d->mantissa = d->mantissa * 10 + static_cast<uint64_t>(c - '0');
      d->digits += d->mantissa != 0;
      d->fractionDigits += d->point;
      d->anyDigit = true;
    } else if (c == '.' && !d->point) {
      d->point = true;
    } else {
      break;
    }
    if (d->digits > 15) return p + 1;
  }
  return p;
}

// Plain decimals ("12.375") of at most 15 digits: the digits as an integer m < 2^53 and k <= 22
// fraction digits give m / 10^k, exact operands and one correctly rounded division, which is
// the correctly rounded value of the text (Clinger's fast path). False without a digit or with
// more digits or fraction digits; such texts are left to from_chars.
bool plainDecimalValue(const PlainDecimal& d, bool negative, double* value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!d.anyDigit || d.digits > 15 || d.fractionDigits > 22) return false;
  const double magnitude = static_cast<double>(d.mantissa) / kPowersOfTen[d.fractionDigits];
  *value = negative ? -magnitude : magnitude;
  return true;
}

// The text [p, end) as a plain decimal, when it is one.
bool parsePlainDecimal(const char* p, const char* end, bool negative, double* value) {
  PlainDecimal d;
  return scanPlainDecimal(p, end, &d) == end && plainDecimalValue(d, negative, value);
}

bool endsCell(char c, char delimiter) { return c == delimiter || c == '\n' || c == '\r'; }

// A plain decimal cell with more digits than the fast path takes (the 17 of a double written
// in full are common), which the fast path read up to `from` (a digit met, and a point when
// `point`): its end found and its value read by from_chars, as parseNumberCell reads such a
// cell after the fast path declines it. None when it is no such cell.
const char* longDecimalCell(
    const char* p, const char* from, bool point, char delimiter, double* value) {
  const char* q = from;
  for (;; ++q) {
    const char c = *q;
    if (c == '.' && !point && c != delimiter) {
      point = true;
    } else if (c < '0' || c > '9') {
      break;
    }
  }
  if (!endsCell(*q, delimiter)) return nullptr;
  const auto result = std::from_chars(p, q, *value, std::chars_format::general);
  return result.ec == std::errc() && result.ptr == q ? q : nullptr;
}

// A plain decimal cell read straight from the text: [-]digits[.digits] up to the delimiter or
// the line end, read and valued as parsePlainDecimal does (or, past its digits, as
// longDecimalCell does), so the value is the one parseNumberCell gives that cell. Gives the
// cell's end, or none for any other cell (blanks, a sign '+', an exponent, ...), which then
// takes the general way.
const char* plainDecimalCell(const char* p, char delimiter, double* value) {
  const bool negative = *p == '-';
  PlainDecimal d;
  const char* end = scanPlainDecimal(p + negative, nullptr, &d);
  if (d.digits <= 15) {
    if (!endsCell(*end, delimiter)) return nullptr;
    if (plainDecimalValue(d, negative, value)) return end;
    if (!d.anyDigit) return nullptr;
  }
  return longDecimalCell(p, end, d.point, delimiter, value);
}

// The content of a field with doubled quotes undone; `scratch` holds it when needed.
std::string_view fieldText(const Field& field, std::string* scratch) {
  if (!field.escaped)
    return std::string_view(field.begin, static_cast<size_t>(field.end - field.begin));
  scratch->clear();
  for (const char* p = field.begin; p < field.end; ++p) {
    scratch->push_back(*p);
    if (*p == '"') ++p;  // the second quote of a doubled pair
  }
  return *scratch;
}

std::string columnLabel(int32_t column, std::string_view name) {
  return "column " + std::to_string(column + 1) + " (" + std::string(name) + ")";
}

// Header row: collects the names.
struct HeaderVisitor {
  Scanner* scanner;
  std::vector<std::string>* names;
  std::string scratch;

  InputStatus field(int32_t column, const Field& field, int64_t line) {
    const std::string_view text = fieldText(field, &scratch);
    std::string name(trimmed(text.data(), text.data() + text.size()));
    if (name.empty()) {
      return InputStatus::error(scanner->where(line) + ": column " + std::to_string(column + 1) +
                                " has an empty name");
    }
    if (!isValidUtf8(name)) {
      return InputStatus::error(scanner->where(line) + ": column " + std::to_string(column + 1) +
                                ": the name is not valid UTF-8");
    }
    if (std::find(names->begin(), names->end(), name) != names->end()) {
      return InputStatus::error(scanner->where(line) + ": duplicate column name '" + name + "'");
    }
    names->push_back(std::move(name));
    return InputStatus();
  }
  static const char* numberCell(int32_t, const char*) { return nullptr; }
  InputStatus endRow(int32_t, int64_t) { return InputStatus(); }
};

// The line feeds in [p, end), sixteen bytes at a time: each byte lane counts its feeds (a
// comparison gives -1 per feed) for up to 255 rounds before the lanes are summed.
size_t countLineFeeds(const char* p, const char* end) {
  size_t count = 0;
  const __m128i feed = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, feed));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; p < end; ++p) count += static_cast<size_t>(*p == '\n');
  return count;
}

// The line feeds of a buffer of `size` bytes from `base`, counted per stretch of `stretch`
// bytes (the last one shorter) while the stretches were read, one stretch per thread.
struct FeedIndex {
  const char* base = nullptr;
  size_t size = 0;
  size_t stretch = 1;
  std::vector<size_t> counts;

  size_t stretches() const { return counts.size(); }
  const char* stretchStart(size_t i) const { return base + std::min(i * stretch, size); }
  // The line feeds before `at` (base <= at <= base + size): the counts of the stretches before
  // it and a count from the nearer end of its own, so quick near a stretch boundary.
  size_t before(const char* at) const {
    const size_t i = static_cast<size_t>(at - base) / stretch;
    size_t count = 0;
    for (size_t j = 0; j < i && j < stretches(); ++j) count += counts[j];
    if (i >= stretches()) return count;
    const char* start = stretchStart(i);
    const char* next = stretchStart(i + 1);
    if (at - start <= next - at) return count + countLineFeeds(start, at);
    return count + counts[i] - countLineFeeds(at, next);
  }
  size_t between(const char* from, const char* to) const { return before(to) - before(from); }
};

// Makes `numbers` `rows` long (zeros past its end), asking for huge pages before the new
// memory is first touched: the columns of a large file are hundreds of megabytes.
void sizeNumbers(std::vector<double>* numbers, size_t rows) {
  numbers->reserve(rows);
  kernel::adviseHugePages(numbers->data(), rows * sizeof(double));
  numbers->resize(rows);
}

// What one chunk of the data rows found for one column. Numbers go straight into the table's
// column at the chunk's first row; a text cell turns the column text for the chunk, whose cells
// are then interned in the chunk's own dictionary (texts in the order the chunk interned them).
struct ChunkColumn {
  using Dictionary = std::unordered_map<std::string, int32_t, TransparentHash, std::equal_to<>>;

  bool text = false;             // a text cell was met
  bool sawNumber = false;        // a number was met before the first text cell
  int64_t textFrom = -1;         // the chunk's row of its first text cell
  bool interned = false;         // textIds and texts cover every row of the chunk
  std::vector<int32_t> textIds;  // per row of the chunk: index into texts, -1 missing
  std::vector<std::string> texts;
  Dictionary dictionary;
};

// The data rows that start in [begin, end): the file's order is kept by the chunks' order. The
// chunk's numbers go to rows first .. first + capacity - 1 of the table's numeric columns.
struct Chunk {
  const char* begin = nullptr;
  const char* end = nullptr;
  int64_t first = 0;
  int64_t capacity = 0;
  // Only the chunk of a reading on one thread owns the whole columns and may make them longer.
  bool mayGrow = false;
  int64_t rows = 0;
  const char* after = nullptr;  // where the scanner stood after the chunk's last row
  InputStatus status;
  std::vector<ChunkColumn> columns;
};

// Cells of the data rows of one chunk. The main pass checks the row structure, types the
// columns, parses numbers and interns the text of text columns; `intern` alone serves the
// catch-up passes, which visit rows again to intern columns found text later.
struct ChunkVisitor {
  ChunkVisitor(Scanner* scanner_, std::vector<CsvColumn>* table_, Chunk* chunk_)
      : scanner(scanner_), table(table_), chunk(chunk_) {
    bases.resize(table->size());
    pointBases();
  }

  Scanner* scanner;
  std::vector<CsvColumn>* table;
  Chunk* chunk;
  std::vector<double*> bases;  // the chunk's first row in each table column
  int64_t row = 0;
  // Catch-up: intern the cells of column c for the rows before catchUpUntil[c].
  bool catchUp = false;
  std::vector<int64_t> catchUpUntil;
  std::string scratch;

  void pointBases() {
    for (size_t c = 0; c < bases.size(); ++c) bases[c] = (*table)[c].numbers.data() + chunk->first;
  }

  InputStatus field(int32_t column, const Field& field, int64_t line) {
    if (static_cast<size_t>(column) >= chunk->columns.size()) return InputStatus();
    ChunkColumn& target = chunk->columns[static_cast<size_t>(column)];
    if (catchUp) {
      return row < catchUpUntil[static_cast<size_t>(column)] ? intern(column, field, line)
                                                             : InputStatus();
    }
    // Line feeds bound the rows, unless lone carriage returns end some of them.
    if (column == 0 && row == chunk->capacity) {
      InputStatus grown = grow();
      if (!grown.ok()) return grown;
    }
    if (!target.text) {
      const std::string_view raw(field.begin, static_cast<size_t>(field.end - field.begin));
      double value;
      // Doubled quotes never occur in a number, so an escaped field is text.
      if (!field.escaped && (parseNumberCell(raw, &value) || parseInfinityCell(raw, &value))) {
        bases[static_cast<size_t>(column)][row] = value;
        target.sawNumber = true;
        return InputStatus();
      }
      if (isMissingCell(raw)) {
        bases[static_cast<size_t>(column)][row] = missingValue();
        return InputStatus();
      }
      target.text = true;
      target.textFrom = row;
      target.textIds.assign(static_cast<size_t>(chunk->capacity), -1);
    }
    return intern(column, field, line);
  }

  // The main pass's plain decimal cells of numeric columns (see plainDecimalCell).
  const char* numberCell(int32_t column, const char* begin) {
    if (catchUp || static_cast<size_t>(column) >= chunk->columns.size()) return nullptr;
    ChunkColumn& target = chunk->columns[static_cast<size_t>(column)];
    if (target.text || (column == 0 && row == chunk->capacity)) return nullptr;
    double value;
    const char* end = plainDecimalCell(begin, scanner->delimiter(), &value);
    if (end == nullptr) return nullptr;
    bases[static_cast<size_t>(column)][row] = value;
    target.sawNumber = true;
    return end;
  }

  InputStatus intern(int32_t column, const Field& field, int64_t line) {
    ChunkColumn& target = chunk->columns[static_cast<size_t>(column)];
    const std::string_view text = fieldText(field, &scratch);
    int32_t id = -1;
    if (!isMissingCell(text)) {
      const auto found = target.dictionary.find(text);
      if (found != target.dictionary.end()) {
        id = found->second;
      } else {
        if (!isValidUtf8(text)) {
          return InputStatus::error(
              scanner->where(line) + ": " +
              columnLabel(column, (*table)[static_cast<size_t>(column)].name) +
              ": text is not valid UTF-8");
        }
        id = static_cast<int32_t>(target.texts.size());
        target.texts.emplace_back(text);
        target.dictionary.emplace(std::string(text), id);
      }
    }
    target.textIds[static_cast<size_t>(row)] = id;
    return InputStatus();
  }

  InputStatus endRow(int32_t fieldCount, int64_t line) {
    if (fieldCount != static_cast<int32_t>(chunk->columns.size())) {
      return InputStatus::error(scanner->where(line) + ": row has " + std::to_string(fieldCount) +
                                " fields, header has " + std::to_string(chunk->columns.size()));
    }
    ++row;
    return InputStatus();
  }

  InputStatus grow() {
    if (!chunk->mayGrow) return InputStatus::error("more rows than line feeds");
    chunk->capacity *= 2;
    for (size_t c = 0; c < chunk->columns.size(); ++c) {
      ChunkColumn& column = chunk->columns[c];
      if (column.text) column.textIds.resize(static_cast<size_t>(chunk->capacity), -1);
      (*table)[c].numbers.resize(static_cast<size_t>(chunk->capacity));
    }
    pointBases();
    return InputStatus();
  }
};

// Parses the rows that start in [chunk->begin, chunk->end), then interns again the rows of the
// chunk's columns that turned text after some numbers. `scanner` stands at chunk->begin and
// reads on to the end of the data, so that a row crossing chunk->end is read whole.
void parseChunk(Scanner scanner, std::vector<CsvColumn>* table, Chunk* chunk) {
  const size_t width = table->size();
  chunk->columns.resize(width);
  const Scanner start = scanner;
  ChunkVisitor visitor(&scanner, table, chunk);
  chunk->after = chunk->begin;
  while (!scanner.atEnd() && scanner.position() < chunk->end) {
    chunk->status = scanner.scanRow(visitor);
    if (!chunk->status.ok()) return;
    chunk->after = scanner.position();
  }
  chunk->rows = visitor.row;

  visitor.catchUpUntil.assign(width, 0);
  int64_t catchUpRows = 0;
  for (size_t c = 0; c < width; ++c) {
    ChunkColumn& column = chunk->columns[c];
    if (!column.text) continue;
    column.textIds.resize(static_cast<size_t>(chunk->rows));
    column.interned = !column.sawNumber;
    if (column.sawNumber) {
      visitor.catchUpUntil[c] = column.textFrom;
      catchUpRows = std::max(catchUpRows, column.textFrom);
    }
  }
  if (catchUpRows == 0) return;
  Scanner again = start;
  visitor.scanner = &again;
  visitor.row = 0;
  visitor.catchUp = true;
  while (visitor.row < catchUpRows && !again.atEnd()) {
    chunk->status = again.scanRow(visitor);
    if (!chunk->status.ok()) return;
  }
  for (ChunkColumn& column : chunk->columns) {
    if (column.text) column.interned = true;
  }
}

// Interns, as texts as written, the cells of every row of a chunk in the columns marked in
// `columns`, which the chunk read as numbers and another chunk found text.
void internChunkColumns(Scanner scanner,
                        std::vector<CsvColumn>* table,
                        const std::vector<char>& columns,
                        Chunk* chunk) {
  ChunkVisitor visitor(&scanner, table, chunk);
  visitor.catchUp = true;
  visitor.catchUpUntil.assign(columns.size(), 0);
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c] == 0) continue;
    visitor.catchUpUntil[c] = chunk->rows;
    chunk->columns[c].text = true;
    chunk->columns[c].textIds.assign(static_cast<size_t>(chunk->rows), -1);
  }
  while (visitor.row < chunk->rows && !scanner.atEnd()) {
    chunk->status = scanner.scanRow(visitor);
    if (!chunk->status.ok()) return;
  }
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c] != 0) chunk->columns[c].interned = true;
  }
}

// Runs task(i) for i < count, i > 0 on threads of their own (on the calling thread when none
// can be started, or all of them in order when `serial`) and 0 on the calling thread. A task
// that runs out of memory gives false.
template <typename Task>
bool runOnThreads(size_t count, bool serial, Task&& task) {
  std::vector<char> failed(count, 0);
  auto guarded = [&task, &failed](size_t i) {
    try {
      task(i);
    } catch (const std::bad_alloc&) {
      failed[i] = 1;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 1; i < count; ++i) {
    if (serial) {
      guarded(i);
      continue;
    }
    try {
      threads.emplace_back(guarded, i);
    } catch (const std::system_error&) {
      guarded(i);
    }
  }
  guarded(0);
  for (std::thread& thread : threads) thread.join();
  return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

// The text column c of the whole file from the chunks' texts. Ids are given in the order the
// single-chunk reading gives them: the texts of the rows from the first text cell of the file
// on, then those of the rows before it (its catch-up pass).
void mergeTextColumn(std::vector<Chunk>& chunks, size_t c, int64_t rowCount, CsvColumn* out) {
  size_t first = 0;  // the chunk of the file's first text cell
  while (chunks[first].columns[c].textFrom < 0) ++first;
  const int64_t from = chunks[first].columns[c].textFrom;
  std::vector<int64_t> offsets(chunks.size(), 0);
  for (size_t i = 1; i < chunks.size(); ++i) offsets[i] = offsets[i - 1] + chunks[i - 1].rows;
  out->textIds.assign(static_cast<size_t>(rowCount), -1);
  std::vector<std::vector<int32_t>> globalIds(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    globalIds[i].assign(chunks[i].columns[c].texts.size(), -1);
  }
  // The chunks' texts stay where they are while the merge looks them up.
  std::unordered_map<std::string_view, int32_t> ids;
  auto take = [&](size_t i, int64_t begin, int64_t end) {
    const ChunkColumn& column = chunks[i].columns[c];
    for (int64_t r = begin; r < end; ++r) {
      const int32_t local = column.textIds[static_cast<size_t>(r)];
      if (local < 0) continue;
      int32_t& global = globalIds[i][static_cast<size_t>(local)];
      if (global < 0) {
        const std::string& text = column.texts[static_cast<size_t>(local)];
        const auto [found, added] =
            ids.emplace(std::string_view(text), static_cast<int32_t>(out->dictionary.size()));
        if (added) out->dictionary.push_back(text);
        global = found->second;
      }
      out->textIds[static_cast<size_t>(offsets[i] + r)] = global;
    }
  };
  take(first, from, chunks[first].rows);
  for (size_t i = first + 1; i < chunks.size(); ++i) take(i, 0, chunks[i].rows);
  for (size_t i = 0; i < first; ++i) take(i, 0, chunks[i].rows);
  take(first, 0, from);
}

// The table's columns from chunks that parsed without failure and met at their boundaries:
// numeric columns closed up where a chunk held fewer rows than line feeds, text columns merged.
void assembleTable(std::vector<Chunk>& chunks, CsvTable* table) {
  int64_t rows = 0;
  for (const Chunk& chunk : chunks) rows += chunk.rows;
  table->rowCount = rows;
  for (size_t c = 0; c < table->columns.size(); ++c) {
    CsvColumn& column = table->columns[c];
    bool text = false;
    for (const Chunk& chunk : chunks) text = text || chunk.columns[c].text;
    if (text) {
      column.type = ColumnType::kText;
      std::vector<double>().swap(column.numbers);
      mergeTextColumn(chunks, c, rows, &column);
      continue;
    }
    column.type = ColumnType::kNumeric;
    int64_t next = 0;
    for (const Chunk& chunk : chunks) {
      if (chunk.first != next) {
        std::memmove(column.numbers.data() + next,
                     column.numbers.data() + chunk.first,
                     sizeof(double) * static_cast<size_t>(chunk.rows));
      }
      next += chunk.rows;
    }
    column.numbers.resize(static_cast<size_t>(rows));
  }
}

// Chunk boundaries: from `begin`, one after the first line feed of every later stretch of the
// index. A line feed inside a quoted field gives a boundary in the middle of a row, which the
// chunk before it shows by reading past it.
std::vector<const char*> chunkBoundaries(const char* begin,
                                         const char* end,
                                         const FeedIndex& index) {
  std::vector<const char*> bounds{begin};
  for (size_t i = 1; i < index.stretches(); ++i) {
    const char* nominal = index.stretchStart(i);
    if (nominal <= bounds.back()) continue;
    const auto* feed = static_cast<const char*>(std::memchr(nominal, '\n', end - nominal));
    if (feed == nullptr || feed + 1 >= end) break;
    bounds.push_back(feed + 1);
  }
  bounds.push_back(end);
  return bounds;
}

// Parses the data rows after the header in chunks on `threads` threads. False when a chunk
// failed or a boundary fell inside a row: the caller then reads the rows on one thread, which
// also gives any message with its line.
bool parseChunks(const Scanner& afterHeader,
                 const char* end,
                 const FeedIndex& index,
                 bool serial,
                 CsvTable* table) {
  const std::vector<const char*> bounds = chunkBoundaries(afterHeader.position(), end, index);
  std::vector<Chunk> chunks(bounds.size() - 1);
  const size_t count = chunks.size();
  if (count < 2) return false;
  for (size_t i = 0; i < count; ++i) {
    chunks[i].begin = bounds[i];
    chunks[i].end = bounds[i + 1];
    chunks[i].capacity = static_cast<int64_t>(index.between(bounds[i], bounds[i + 1]));
  }
  // A last row without its line feed.
  ++chunks[count - 1].capacity;
  for (size_t i = 1; i < count; ++i) {
    chunks[i].first = chunks[i - 1].first + chunks[i - 1].capacity;
  }
  const auto total = static_cast<size_t>(chunks[count - 1].first + chunks[count - 1].capacity);
  std::vector<CsvColumn>& columns = table->columns;
  // Each thread makes (and first touches) its share of the columns.
  bool ok = runOnThreads(count, serial, [&](size_t i) {
    for (size_t c = i; c < columns.size(); c += count) sizeNumbers(&columns[c].numbers, total);
  });
  if (!ok) return false;
  ok = runOnThreads(count, serial, [&](size_t i) {
    parseChunk(afterHeader.restartedAt(chunks[i].begin), &columns, &chunks[i]);
  });
  if (!ok) return false;
  for (const Chunk& chunk : chunks) {
    if (!chunk.status.ok() || chunk.after > chunk.end) return false;
  }
  // Columns some chunk found text: the chunks that read them as numbers intern their cells.
  std::vector<std::vector<char>> pending(count, std::vector<char>(columns.size(), 0));
  bool anyPending = false;
  for (size_t c = 0; c < columns.size(); ++c) {
    bool text = false;
    for (const Chunk& chunk : chunks) text = text || chunk.columns[c].text;
    for (size_t i = 0; text && i < count; ++i) {
      if (!chunks[i].columns[c].text && chunks[i].rows > 0) {
        pending[i][c] = 1;
        anyPending = true;
      }
    }
  }
  if (anyPending) {
    ok = runOnThreads(count, serial, [&](size_t i) {
      if (std::find(pending[i].begin(), pending[i].end(), 1) == pending[i].end()) return;
      internChunkColumns(
          afterHeader.restartedAt(chunks[i].begin), &columns, pending[i], &chunks[i]);
    });
    if (!ok) return false;
    for (const Chunk& chunk : chunks) {
      if (!chunk.status.ok()) return false;
    }
  }
  for (const Chunk& chunk : chunks) {
    for (const ChunkColumn& column : chunk.columns) {
      if (column.text && !column.interned) return false;
    }
  }
  assembleTable(chunks, table);
  return true;
}

// Threads for reading `size` bytes: the option's count or, without one, the processors the
// host offers, and no more than give every thread minChunkBytes.
size_t readerThreads(const CsvOptions& options, size_t size) {
  const int64_t asked =
      options.threads > 0 ? options.threads : std::max<int64_t>(kernel::hostCpuCount(), 1);
  const auto minimum = static_cast<size_t>(std::max<int64_t>(options.minChunkBytes, 1));
  return std::max<size_t>(std::min(static_cast<size_t>(asked), size / minimum), 1);
}

// An index of `threads` equal stretches of data[0, size) with no counts yet.
FeedIndex emptyIndex(const char* data, size_t size, size_t threads) {
  FeedIndex index;
  index.base = data;
  index.size = size;
  index.stretch = std::max<size_t>((size + threads - 1) / threads, 1);
  index.counts.assign(threads, 0);
  return index;
}

// Parses data[0, size) (data[size] == '\n'), whose line feeds `index` has counted; the index's
// stretches are the chunks the data rows are split into, one per thread.
InputStatus parseBuffer(const char* data,
                        size_t size,
                        std::string_view source,
                        const CsvOptions& options,
                        const FeedIndex& index,
                        CsvTable* out) {
  if (options.delimiter == '"' || options.delimiter == '\n' || options.delimiter == '\r') {
    return InputStatus::error("invalid delimiter for " + std::string(source));
  }
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    size -= 3;
  }
  CsvTable table;
  table.source = std::string(source);

  Scanner header(data, size, options.delimiter, source);
  if (header.atEnd()) return InputStatus::error(std::string(source) + ": no header row");
  std::vector<std::string> names;
  HeaderVisitor headerVisitor{&header, &names, {}};
  InputStatus status = header.scanRow(headerVisitor);
  if (!status.ok()) return status;
  table.columns.resize(names.size());
  for (size_t c = 0; c < names.size(); ++c) table.columns[c].name = std::move(names[c]);

  if (index.stretches() > 1 &&
      parseChunks(header, data + size, index, options.serialChunks, &table)) {
    *out = std::move(table);
    return InputStatus();
  }
  // One chunk: every row in order on this thread, with the message of the first failure.
  std::vector<Chunk> chunks(1);
  Chunk& chunk = chunks[0];
  chunk.begin = header.position();
  chunk.end = data + size;
  chunk.capacity = static_cast<int64_t>(index.between(chunk.begin, chunk.end)) + 1;
  chunk.mayGrow = true;
  for (CsvColumn& column : table.columns) {
    std::vector<std::string>().swap(column.dictionary);
    std::vector<int32_t>().swap(column.textIds);
    column.numbers.clear();
    sizeNumbers(&column.numbers, static_cast<size_t>(chunk.capacity));
  }
  parseChunk(header, &table.columns, &chunk);
  if (!chunk.status.ok()) return chunk.status;
  assembleTable(chunks, &table);
  *out = std::move(table);
  return InputStatus();
}

}  // namespace

bool CsvColumn::isMissingAt(int64_t row) const {
  const auto index = static_cast<size_t>(row);
  return type == ColumnType::kNumeric ? isMissing(values()[index]) : textIds[index] < 0;
}

std::string CsvColumn::cellText(int64_t row) const {
  if (isMissingAt(row)) return std::string();
  const auto index = static_cast<size_t>(row);
  if (type == ColumnType::kNumeric) return shortestNumberText(values()[index]);
  return dictionary[static_cast<size_t>(textIds[index])];
}

void discardNumericRows(CsvTable* table, int64_t firstRow, int64_t endRow) {
  endRow = std::min(endRow, table->rowCount);
  if (firstRow < 0 || endRow <= firstRow) return;
  for (CsvColumn& column : table->columns) {
    if (!column.isNumeric() || !column.borrowed.empty()) continue;
    if (column.numbers.size() < static_cast<size_t>(endRow)) continue;
    kernel::discardPages(column.numbers.data() + firstRow,
                         static_cast<size_t>(endRow - firstRow) * sizeof(double));
  }
}

int32_t CsvTable::findColumn(std::string_view name) const {
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].name == name) return static_cast<int32_t>(c);
  }
  return -1;
}

bool parseNumberCell(std::string_view text, double* value) {
  const std::string_view cell = trimmed(text.data(), text.data() + text.size());
  const char* s = cell.data();
  const char* end = s + cell.size();
  if (s < end && *s == '+') ++s;
  const char* t = s;
  if (t < end && *t == '-') {
    if (s != cell.data()) return false;  // "+-1"
    ++t;
  }
  // from_chars also reads "inf", "nan" and "infinity", which are texts here.
  if (t == end || !((*t >= '0' && *t <= '9') || *t == '.')) return false;
  if (parsePlainDecimal(t, end, t != s, value)) return true;
  const auto result = std::from_chars(s, end, *value, std::chars_format::general);
  return result.ec == std::errc() && result.ptr == end;
}

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Skips the data rows' cells: only the row structure and the lines matter.
struct LineVisitor {
  InputStatus field(int32_t, const Field&, int64_t) { return InputStatus(); }
  static const char* numberCell(int32_t, const char*) { return nullptr; }
  InputStatus endRow(int32_t, int64_t) { return InputStatus(); }
};

}  // namespace

bool parseInfinityCell(std::string_view text, double* value) {
  std::string_view cell = trimmed(text.data(), text.data() + text.size());
  bool negative = false;
  if (!cell.empty() && (cell[0] == '+' || cell[0] == '-')) {
    negative = cell[0] == '-';
    cell.remove_prefix(1);
  }
  if (!equalsIgnoringCase(cell, "inf") && !equalsIgnoringCase(cell, "infinity")) return false;
  *value =
      negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return true;
}

bool isMissingCell(std::string_view text) {
  const std::string_view cell = trimmed(text.data(), text.data() + text.size());
  return cell.empty() || cell == "." || cell == "NA" || equalsIgnoringCase(cell, "nan");
}

std::vector<int64_t> rowLinesInText(std::string_view text,
                                    char delimiter,
                                    std::span<const int64_t> rows) {
  std::vector<int64_t> lines(rows.size(), 0);
  if (rows.empty()) return lines;
  std::string buffer(text);
  buffer.push_back('\n');
  const char* data = buffer.data();
  size_t size = text.size();
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    size -= 3;
  }
  Scanner scanner(data, size, delimiter, "");
  LineVisitor visitor;
  if (scanner.atEnd() || !scanner.scanRow(visitor).ok()) return lines;
  size_t next = 0;
  for (int64_t row = 0; next < rows.size() && !scanner.atEnd(); ++row) {
    while (next < rows.size() && rows[next] < row) ++next;
    while (next < rows.size() && rows[next] == row) lines[next++] = scanner.line();
    if (!scanner.scanRow(visitor).ok()) break;
  }
  return lines;
}

std::vector<int64_t> rowLinesInFile(const std::string& path,
                                    char delimiter,
                                    std::span<const int64_t> rows) {
  // The shortest prefix of whole lines (growing fourfold from 64 KiB) that reaches every row:
  // messages name rows near the top of files that may be large. A row's line depends only on
  // the text before it, so a prefix gives the same.
  std::ifstream file(path, std::ios::binary);
  std::string text;
  for (size_t size = size_t{1} << 16;; size *= 4) {
    const size_t had = text.size();
    text.resize(size);
    file.read(text.data() + had, static_cast<std::streamsize>(size - had));
    text.resize(had + static_cast<size_t>(file.gcount()));
    if (!file) return rowLinesInText(text, delimiter, rows);
    const size_t lastFeed = text.rfind('\n');
    if (lastFeed == std::string::npos) continue;
    std::vector<int64_t> lines =
        rowLinesInText(std::string_view(text).substr(0, lastFeed + 1), delimiter, rows);
    if (std::find(lines.begin(), lines.end(), 0) == lines.end()) return lines;
  }
}

InputStatus parseCsvText(std::string_view text,
                         std::string_view source,
                         const CsvOptions& options,
                         CsvTable* out) {
  // The scanner needs a readable '\n' just past the end.
  std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = '\n';
  const char* data = buffer.get();
  FeedIndex index = emptyIndex(data, text.size(), readerThreads(options, text.size()));
  runOnThreads(index.stretches(), options.serialChunks, [&](size_t i) {
    index.counts[i] = countLineFeeds(index.stretchStart(i), index.stretchStart(i + 1));
  });
  return parseBuffer(data, text.size(), source, options, index, out);
}

InputStatus readCsvFile(const std::string& path, const CsvOptions& options, CsvTable* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return InputStatus::error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return InputStatus::error("cannot read " + path + ": not a regular file");
  }
  const auto size = static_cast<size_t>(info.st_size);
  // Uninitialised on purpose: every byte is overwritten by the read.
  std::unique_ptr<char[]> buffer(new char[size + 1]);
  char* data = buffer.get();
  kernel::adviseHugePages(data, size + 1);
  // Every thread reads its stretch piece by piece and counts the line feeds of each piece
  // while it is in the cache.
  FeedIndex index = emptyIndex(data, size, readerThreads(options, size));
  std::vector<int> errors(index.stretches(), 0);
  const bool ok = runOnThreads(index.stretches(), options.serialChunks, [&](size_t i) {
    constexpr size_t kPiece = size_t{1} << 20;
    const auto from = static_cast<size_t>(index.stretchStart(i) - data);
    const auto to = static_cast<size_t>(index.stretchStart(i + 1) - data);
    for (size_t done = from; done < to;) {
      const ssize_t got =
          ::pread(fd, data + done, std::min(kPiece, to - done), static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        errors[i] = got < 0 ? errno : EIO;
        return;
      }
      index.counts[i] += countLineFeeds(data + done, data + done + got);
      done += static_cast<size_t>(got);
    }
  });
  ::close(fd);
  for (const int error : errors) {
    if (error != 0) return InputStatus::error("cannot read " + path + ": " + std::strerror(error));
  }
  if (!ok) return InputStatus::error("cannot read " + path + ": " + std::strerror(ENOMEM));
  data[size] = '\n';
  return parseBuffer(data, size, path, options, index, out);
}

}  // namespace clustfit::cli
