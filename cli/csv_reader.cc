// CSV reading over one in-memory copy of the file. One pass checks the row structure, types the
// columns, parses numeric cells in place and interns text cells; a column found to be text only
// after some numbers sends a catch-up pass over the rows before that point. Nothing is
// allocated per numeric cell.
#include "cli/csv_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "cli/text_format.h"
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
// endRow(fieldCount, line) return an InputStatus; scanning stops at the first failure.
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

  template <class Visitor>
  InputStatus scanRow(Visitor& visitor) {
    const int64_t rowLine = line_;
    int32_t column = 0;
    for (;;) {
      Field field;
      if (*p_ == '"') {
        InputStatus status = scanQuoted(&field, rowLine, column);
        if (!status.ok()) return status;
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

// Plain decimals ("12.375") of at most 15 digits: the digits as an integer m < 2^53 and k <= 22
// fraction digits give m / 10^k, exact operands and one correctly rounded division, which is
// the correctly rounded value of the text (Clinger's fast path). Anything else is left to
// from_chars.
bool parsePlainDecimal(const char* p, const char* end, bool negative, double* value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  uint64_t mantissa = 0;
  int digits = 0;  // significant digits: leading zeros do not count
  int fractionDigits = 0;
  bool anyDigit = false;
  bool point = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      digits += mantissa != 0;
      fractionDigits += point;
      anyDigit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!anyDigit || digits > 15 || fractionDigits > 22) return false;
  const double magnitude = static_cast<double>(mantissa) / kPowersOfTen[fractionDigits];
  *value = negative ? -magnitude : magnitude;
  return true;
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
  InputStatus endRow(int32_t, int64_t) { return InputStatus(); }
};

// Cells of the data rows. The main pass checks the row structure, types the columns, parses
// numbers and interns the text of text columns. A column that turns text after some numeric
// cells needs those rows again: the catch-up pass visits only the rows before its switch.
struct DataVisitor {
  using Dictionary = std::unordered_map<std::string, int32_t, TransparentHash, std::equal_to<>>;

  struct ColumnState {
    Dictionary dictionary;
    bool sawNumber = false;
    int64_t catchUpRows = 0;  // rows to intern again in the catch-up pass
  };

  Scanner* scanner;
  std::vector<CsvColumn>* columns;
  std::vector<ColumnState> states;
  size_t rowBound;
  int64_t row = 0;
  bool catchUp = false;
  std::string scratch;

  InputStatus field(int32_t column, const Field& field, int64_t line) {
    if (static_cast<size_t>(column) >= states.size()) return InputStatus();
    CsvColumn& target = (*columns)[static_cast<size_t>(column)];
    ColumnState& state = states[static_cast<size_t>(column)];
    if (catchUp) return row < state.catchUpRows ? intern(column, field, line) : InputStatus();
    if (target.type == ColumnType::kNumeric) {
      const std::string_view raw(field.begin, static_cast<size_t>(field.end - field.begin));
      double value;
      // Doubled quotes never occur in a number, so an escaped field is text.
      if (!field.escaped && parseNumberCell(raw, &value)) {
        target.numbers[static_cast<size_t>(row)] = value;
        state.sawNumber = true;
        return InputStatus();
      }
      if (isMissingCell(raw)) {
        target.numbers[static_cast<size_t>(row)] = missingValue();
        return InputStatus();
      }
      target.type = ColumnType::kText;
      std::vector<double>().swap(target.numbers);
      target.textIds.assign(rowBound, -1);
      if (state.sawNumber) state.catchUpRows = row;
    }
    return intern(column, field, line);
  }

  InputStatus intern(int32_t column, const Field& field, int64_t line) {
    CsvColumn& target = (*columns)[static_cast<size_t>(column)];
    const std::string_view text = fieldText(field, &scratch);
    int32_t id = -1;
    if (!isMissingCell(text)) {
      Dictionary& dictionary = states[static_cast<size_t>(column)].dictionary;
      const auto found = dictionary.find(text);
      if (found != dictionary.end()) {
        id = found->second;
      } else {
        if (!isValidUtf8(text)) {
          return InputStatus::error(scanner->where(line) + ": " + columnLabel(column, target.name) +
                                    ": text is not valid UTF-8");
        }
        id = static_cast<int32_t>(target.dictionary.size());
        target.dictionary.emplace_back(text);
        dictionary.emplace(std::string(text), id);
      }
    }
    target.textIds[static_cast<size_t>(row)] = id;
    return InputStatus();
  }

  InputStatus endRow(int32_t fieldCount, int64_t line) {
    if (fieldCount != static_cast<int32_t>(states.size())) {
      return InputStatus::error(scanner->where(line) + ": row has " + std::to_string(fieldCount) +
                                " fields, header has " + std::to_string(states.size()));
    }
    ++row;
    return InputStatus();
  }
};

InputStatus parseBuffer(const char* data,
                        size_t size,
                        std::string_view source,
                        const CsvOptions& options,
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
  const int32_t width = static_cast<int32_t>(names.size());
  // Every row ends at a line break, so the line count bounds the row count.
  const size_t rowBound = static_cast<size_t>(std::count(data, data + size, '\n')) + 1;

  table.columns.resize(static_cast<size_t>(width));
  for (int32_t c = 0; c < width; ++c) {
    table.columns[static_cast<size_t>(c)].name = std::move(names[static_cast<size_t>(c)]);
    table.columns[static_cast<size_t>(c)].numbers.resize(rowBound);
  }

  // Both passes start right after the header.
  Scanner main = header;
  DataVisitor visitor{&main, &table.columns, {}, rowBound, 0, false, {}};
  visitor.states.resize(static_cast<size_t>(width));
  while (!main.atEnd()) {
    status = main.scanRow(visitor);
    if (!status.ok()) return status;
  }
  table.rowCount = visitor.row;

  int64_t catchUpRows = 0;
  for (const DataVisitor::ColumnState& state : visitor.states) {
    catchUpRows = std::max(catchUpRows, state.catchUpRows);
  }
  if (catchUpRows > 0) {
    Scanner again = header;
    visitor.scanner = &again;
    visitor.row = 0;
    visitor.catchUp = true;
    while (visitor.row < catchUpRows && !again.atEnd()) {
      status = again.scanRow(visitor);
      if (!status.ok()) return status;
    }
  }
  for (CsvColumn& column : table.columns) {
    if (column.type == ColumnType::kNumeric) {
      column.numbers.resize(static_cast<size_t>(table.rowCount));
    } else {
      column.textIds.resize(static_cast<size_t>(table.rowCount));
    }
  }
  *out = std::move(table);
  return InputStatus();
}

}  // namespace

bool CsvColumn::isMissingAt(int64_t row) const {
  const auto index = static_cast<size_t>(row);
  return type == ColumnType::kNumeric ? isMissing(numbers[index]) : textIds[index] < 0;
}

std::string CsvColumn::cellText(int64_t row) const {
  if (isMissingAt(row)) return std::string();
  const auto index = static_cast<size_t>(row);
  if (type == ColumnType::kNumeric) return shortestNumberText(numbers[index]);
  return dictionary[static_cast<size_t>(textIds[index])];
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

bool isMissingCell(std::string_view text) {
  const std::string_view cell = trimmed(text.data(), text.data() + text.size());
  return cell.empty() || cell == "." || cell == "NA";
}

InputStatus parseCsvText(std::string_view text,
                         std::string_view source,
                         const CsvOptions& options,
                         CsvTable* out) {
  // The scanner needs a readable '\n' just past the end.
  std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = '\n';
  return parseBuffer(buffer.get(), text.size(), source, options, out);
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
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer.get() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      return InputStatus::error("cannot read " + path + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[size] = '\n';
  return parseBuffer(buffer.get(), size, path, options, out);
}

}  // namespace clustfit::cli
