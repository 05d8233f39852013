// Hints on engine messages. Each looks only at the usable rows, the ones the engine saw.
#include "cli/fit_hints.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "cli/catalogue_labels.h"
#include "cli/text_format.h"

namespace clustfit::cli {
namespace {

// Looks in the usable rows for the concrete cause behind certain engine messages and puts a note
// naming it directly after the message. addMessageHints picks a finder by the message's symbol:
// withinHint for repeated subject and time pairs, hessianHint (which may hand on to
// separationHint) for Hessian trouble, overflowHint for exceptions. A finder that sees no cause
// returns nullopt, and then no note is added. A second pass over the table footnotes uses
// eventHint, which works from the footnote's text and the request, not from the rows.
constexpr int32_t kNoteSeverity = 3;
// Beyond this magnitude a square overflows, and sums of squares are everywhere in a fit.
constexpr double kOverflowing = 1e154;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// DataLines::lines answers for a list of rows, so the single row goes in as a one-element array
// and its one answer is taken.
int64_t lineOf(const DataLines& data, int64_t row) {
  const int64_t rows[] = {row};
  return data.lines(rows)[0];
}

// Builds text such as "clinic = '2', id = '7'" from the cells of one row. The text being still
// empty marks the first part, which gets no separator.
std::string subjectText(const CsvTable& table, const FitRequest& request, int64_t row) {
  std::string text;
  for (const int32_t column : request.subjectColumns) {
    const CsvColumn& data = table.columns[static_cast<size_t>(column)];
    text += (text.empty() ? "" : ", ") + data.name + " = " + quoted(data.cellText(row));
  }
  return text;
}

// A column that, added to the subject, makes every (subject, within) pair unique.
std::optional<int32_t> crossingColumn(const CsvTable& table,
                                      const FitRequest& request,
                                      const DataProvider& provider) {
  const std::vector<int32_t>& subject = provider.subjectLevels().rowLevels;
  const std::vector<int32_t>& within = provider.withinLevels().rowLevels;
  // Columns are tried in table order and the first that fits is returned. Those already in the key
  // cannot split a repeated pair, and the response is not a candidate for identifying subjects.
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const auto column = static_cast<int32_t>(c);
    if (column == request.withinColumn || column == request.responseColumn ||
        std::find(request.subjectColumns.begin(), request.subjectColumns.end(), column) !=
            request.subjectColumns.end()) {
      continue;
    }
    const CsvColumn& data = table.columns[c];
    std::unordered_set<std::string> seen;
    bool unique = true;
    // One repeated key rules the column out, so the scan stops there.
    for (int64_t row = 0; row < table.rowCount && unique; ++row) {
      if (request.usable[static_cast<size_t>(row)] == 0) continue;
      // The separator byte keeps the parts apart: without it, subject 1 with within level 12 and
      // subject 11 with within level 2 would both begin "112".
      const std::string key = std::to_string(subject[static_cast<size_t>(row)]) + '\x1f' +
                              std::to_string(within[static_cast<size_t>(row)]) + '\x1f' +
                              data.cellText(row);
      unique = seen.insert(key).second;
    }
    if (unique) return column;
  }
  return std::nullopt;
}

std::optional<std::string> withinHint(const CsvTable& table,
                                      const FitRequest& request,
                                      const DataProvider& provider,
                                      const DataLines& data) {
  // A negative index means the request has no within column. Returning here also protects the
  // column lookup further down.
  if (request.withinColumn < 0) return std::nullopt;
  const std::vector<int32_t>& subject = provider.subjectLevels().rowLevels;
  const std::vector<int32_t>& within = provider.withinLevels().rowLevels;
  std::unordered_map<int64_t, int64_t> firstRow;
  for (int64_t row = 0; row < table.rowCount; ++row) {
    const auto r = static_cast<size_t>(row);
    if (request.usable[r] == 0) continue;
    // Packs both level numbers into one key, subject in the upper 32 bits and within in the lower:
    // subject 2 with within 3 gives 2 * 2^32 + 3 = 8589934595. The cast to uint32_t stops a
    // negative within level from spreading its sign bits over the subject half.
    const int64_t key = (static_cast<int64_t>(subject[r]) << 32) | static_cast<uint32_t>(within[r]);
    // emplace leaves an existing entry alone, so on a repeat `at->second` is still the earlier
    // row, and the message can name both lines. Only the first repeat in row order is reported.
    const auto [at, inserted] = firstRow.emplace(key, row);
    if (inserted) continue;
    const CsvColumn& time = table.columns[static_cast<size_t>(request.withinColumn)];
    std::string text = "The subject " + subjectText(table, request, row) + " has " + time.name +
                       " = " + quoted(time.cellText(row)) + " twice (lines " +
                       std::to_string(lineOf(data, at->second)) + " and " +
                       std::to_string(lineOf(data, row)) + "); each subject needs distinct " +
                       time.name + " values.";
    // The column found goes in front of the subject columns already requested: clinic found for
    // subject id suggests "--subject clinic,id".
    if (const std::optional<int32_t> column = crossingColumn(table, request, provider)) {
      std::string list = table.columns[static_cast<size_t>(*column)].name;
      for (const int32_t c : request.subjectColumns) {
        list += "," + table.columns[static_cast<size_t>(c)].name;
      }
      text += " The subject values repeat across the levels of " +
              table.columns[static_cast<size_t>(*column)].name + "; cross them: --subject " + list +
              ".";
    }
    return text;
  }
  return std::nullopt;
}

// The links whose inverse maps any linear predictor into the range 0 to 1; hessianHint uses this
// to spot a link that cannot follow a mean above 1.
bool boundedLink(int32_t link) {
  return link == CLUSTFIT_LINK_LOGIT || link == CLUSTFIT_LINK_PROBIT ||
         link == CLUSTFIT_LINK_CLOGLOG || link == CLUSTFIT_LINK_LOGLOG;
}

// A binary response that an effect separates: a level (combination) of a class effect whose
// usable rows all have one response, or a continuous variable whose values of one response all
// lie below those of the other.
std::optional<std::string> separationHint(const CsvTable& table,
                                          const FitRequest& request,
                                          const DataProvider& provider) {
  // Response levels are numbered by row; the scans below use only rows with level 0 or 1. Effects
  // are checked in design order and the first that separates the response is the one reported.
  const std::vector<int32_t>& response = request.responseLevels.rowLevels;
  const ModelDesign& design = provider.design();
  for (size_t e = 0; e < design.effects().size(); ++e) {
    const DesignEffect& effect = design.effects()[e];
    // Without variables there is no level or value by which the effect could tell rows apart.
    if (effect.variables.empty()) continue;
    if (!effect.classVariables.empty()) {
      // Per level combination: the responses seen (bit 0 and bit 1).
      std::vector<uint8_t> seen(static_cast<size_t>(effect.levelCount), 0);
      // Remembers one row per level combination, from which the message later reads the cell
      // texts; -1 marks a combination not met yet.
      std::vector<int64_t> firstRow(static_cast<size_t>(effect.levelCount), -1);
      for (int64_t row = 0; row < table.rowCount; ++row) {
        if (request.usable[static_cast<size_t>(row)] == 0) continue;
        const int32_t level = design.effectLevel(static_cast<int32_t>(e), row);
        const int32_t y = response[static_cast<size_t>(row)];
        if (level < 0 || y < 0 || y > 1) continue;
        // Response 0 sets the value 1 and response 1 the value 2, so a level with responses 0, 1,
        // 0 ends at 3 and one with only 1s ends at 2.
        seen[static_cast<size_t>(level)] |= static_cast<uint8_t>(1 << y);
        if (firstRow[static_cast<size_t>(level)] < 0) firstRow[static_cast<size_t>(level)] = row;
      }
      for (size_t level = 0; level < seen.size(); ++level) {
        // 0 means no counted row had this combination and 3 means both responses occurred. Past
        // this test the mask is 1 or 2, so firstRow holds a real row.
        if (seen[level] != 1 && seen[level] != 2) continue;
        const int64_t row = firstRow[level];
        std::string where;
        for (const std::string& name : effect.variables) {
          const CsvColumn& column = table.columns[static_cast<size_t>(table.findColumn(name))];
          where += (where.empty() ? "" : ", ") + name + " = " + quoted(column.cellText(row));
        }
        const int32_t y = seen[level] == 1 ? 0 : 1;
        return "The effect " + effect.name + " separates the response: every usable row with " +
               where + " has " + table.columns[static_cast<size_t>(request.responseColumn)].name +
               " = " + quoted(request.responseLevels.texts[static_cast<size_t>(y)]) +
               ", so its parameter grows without bound.";
      }
    } else if (effect.continuousVariables.size() == 1) {
      // Only an effect of a single continuous variable is compared by range; one built from
      // several is passed over.
      const CsvColumn& column =
          table.columns[static_cast<size_t>(table.findColumn(effect.variables[0]))];
      // Opposite infinities let the first value of each response set both ends of its range.
      double low[2] = {INFINITY, INFINITY};
      double high[2] = {-INFINITY, -INFINITY};
      for (int64_t row = 0; row < table.rowCount; ++row) {
        const auto r = static_cast<size_t>(row);
        const int32_t y = response[r];
        if (request.usable[r] == 0 || y < 0 || y > 1) continue;
        low[y] = std::min(low[y], column.values()[r]);
        high[y] = std::max(high[y], column.values()[r]);
      }
      // The comparison is strict, so ranges that touch do not count. With values 1 to 4 for
      // response 0 and 6 to 9 for response 1, 4 < 6 holds; if response 1 started at 4, neither
      // test would.
      if (high[0] < low[1] || high[1] < low[0]) {
        return "The variable " + effect.name +
               " separates the response completely: its values for one response level all lie "
               "below those for the other, so its parameter grows without bound.";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> hessianHint(const CsvTable& table,
                                       const FitRequest& request,
                                       const DataProvider& provider) {
  const bool countOrPositive = request.distribution == CLUSTFIT_DIST_POISSON ||
                               request.distribution == CLUSTFIT_DIST_NEGATIVE_BINOMIAL ||
                               request.distribution == CLUSTFIT_DIST_GAMMA ||
                               request.distribution == CLUSTFIT_DIST_INVERSE_GAUSSIAN;
  // The link is judged before any data are read, since the mismatch follows from the request
  // alone.
  if (countOrPositive && boundedLink(request.link)) {
    return "The link keeps the mean between 0 and 1, which does not suit a " +
           request.distributionName +
           " response; use the default link (leave out --link) or "
           "--link log.";
  }
  // separationHint reads the response through its level numbers and texts, hence the condition
  // that the response is a class variable.
  if (request.distribution == CLUSTFIT_DIST_BINARY && request.responseIsClass) {
    return separationHint(table, request, provider);
  }
  return std::nullopt;
}

// The largest value of the request's numeric columns that overflows when squared.
std::optional<std::string> overflowHint(const CsvTable& table,
                                        const FitRequest& request,
                                        const DataLines& data) {
  // Optional columns the request does not use may be negative here; the loop below skips negative
  // indexes and columns that are not numeric.
  std::vector<int32_t> columns = {
      request.responseColumn, request.trialsColumn, request.weightColumn, request.offsetColumn};
  for (const std::string& name : request.formula.termVariables()) {
    columns.push_back(table.findColumn(name));
  }
  int32_t worstColumn = -1;
  int64_t worstRow = -1;
  // Starting at the threshold makes `worst` both filter and running maximum: 3e160 followed by
  // -5e170 ends with the second, while values within the threshold leave worstColumn at -1.
  double worst = kOverflowing;
  for (const int32_t column : columns) {
    if (column < 0 || !table.columns[static_cast<size_t>(column)].isNumeric()) continue;
    const std::span<const double> numbers = table.columns[static_cast<size_t>(column)].values();
    for (size_t row = 0; row < numbers.size(); ++row) {
      // Magnitudes are compared, so large negative values count. A NaN compares false and is
      // passed over, and of equal values the first is kept.
      if (request.usable[row] != 0 && std::fabs(numbers[row]) > worst) {
        worst = std::fabs(numbers[row]);
        worstColumn = column;
        worstRow = static_cast<int64_t>(row);
      }
    }
  }
  if (worstColumn < 0) return std::nullopt;
  const CsvColumn& column = table.columns[static_cast<size_t>(worstColumn)];
  return "The value " + column.cellText(worstRow) + " of " + column.name + " on line " +
         std::to_string(lineOf(data, worstRow)) +
         " is too large to compute with (its square overflows); rescale " + column.name + ".";
}

// "TASK ... probability that y='0'. One way ... that y='1' ...": the modelled and the other
// level, as the engine put them.
std::optional<std::string> eventHint(const FitRequest& request, const std::string& text) {
  std::vector<std::string> levels;
  size_t at = 0;
  while ((at = text.find("='", at)) != std::string::npos) {
    // The search starts two bytes on, past the "='" just found. In "y='0'" that marker is at 1 and
    // the closing quote at 4, so one byte is taken from position 3: "0".
    const size_t close = text.find('\'', at + 2);
    if (close == std::string::npos) break;
    levels.push_back(text.substr(at + 2, close - at - 2));
    at = close + 1;
  }
  // The sentence needs both the modelled level and the alternative, so a footnote with fewer than
  // two quoted values gets no hint.
  if (levels.size() < 2) return std::nullopt;
  const std::string response = request.formula.response;
  // When the request is already descending, the --descending option is not offered as a way to
  // switch.
  return "Modeling P(" + response + " = '" + levels[0] + "'); use --event " + levels[1] +
         (request.descending ? "" : " or --descending") + " to model " + response + " = '" +
         levels[1] + "'.";
}

// The messages whose hints look at the data.
bool explainedFromCells(std::string_view symbol) {
  // This list and the dispatch in addMessageHints must agree: a symbol handled there but absent
  // here would never reach its finder.
  return symbol == "CLUSTMSG_NOUNIQUE_WITHINEFFECT" || symbol == "CLUSTMSG_HESS_FAILURE" ||
         symbol == "CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN" || symbol == "CLUSTFIT_EXCEPTION";
}

}  // namespace

// Goes by the symbols alone, so true does not promise a note: the finder may still see no cause in
// the data.
bool hintsReadCells(const RunOutput& output) {
  return std::any_of(output.messages.begin(), output.messages.end(), [](const auto& message) {
    return explainedFromCells(message.symbol);
  });
}

void addMessageHints(const CsvTable& table,
                     const FitRequest& request,
                     const DataProvider& provider,
                     const DataLines& data,
                     RunOutput* output) {
  std::vector<JournalMessage>& messages = output->messages;
  std::vector<std::string> explained;  // a message repeated every iteration is explained once
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& symbol = messages[i].symbol;
    // Symbols are compared one by one, so the two Hessian messages can each receive a note.
    if (!explainedFromCells(symbol) ||
        std::find(explained.begin(), explained.end(), symbol) != explained.end()) {
      continue;
    }
    std::optional<std::string> hint;
    if (symbol == "CLUSTMSG_NOUNIQUE_WITHINEFFECT") {
      hint = withinHint(table, request, provider, data);
    } else if (symbol == "CLUSTMSG_HESS_FAILURE" ||
               symbol == "CLUSTMSG_ERROR_NONPOSITIVE_HESSIAN") {
      hint = hessianHint(table, request, provider);
    } else if (symbol == "CLUSTFIT_EXCEPTION") {
      hint = overflowHint(table, request, data);
    }
    if (!hint) continue;
    // `symbol` refers into `messages`, so it must be copied before the insertion below, which can
    // move the elements.
    explained.push_back(symbol);
    JournalMessage note;
    note.severity = kNoteSeverity;
    note.text = std::move(*hint);
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(note));
    // Steps over the note just inserted, so the loop goes on with the next engine message.
    ++i;
  }
  // The modelled level of a binary response is a footnote of the response profile, in words of
  // another front end; the program's own sentence follows it. The footnote is known by the
  // catalogue text after its last value.
  const std::string format = catalogueLabel("CLUSTMSG_RESPONSE_AFTERNOTE_PROB_REVERSEORDER", "");
  const size_t last = format.rfind("%.*hs'");
  // Without the placeholder there is no fixed ending to recognise the footnote by. This return
  // leaves the whole function, so work unrelated to the footnotes belongs above it.
  if (last == std::string::npos) return;
  // The placeholder with its closing quote is six characters long, so the ending starts right
  // after that quote.
  const std::string ending = format.substr(last + 6);
  for (kernel::TableContents& contents : output->tables) {
    std::vector<std::string>& notes = contents.footnotes;
    for (size_t i = 0; i < notes.size(); ++i) {
      // The length is tested first because the subtraction in the comparison is unsigned and would
      // wrap for a note shorter than the ending.
      if (notes[i].size() < ending.size() ||
          notes[i].compare(notes[i].size() - ending.size(), ending.size(), ending) != 0) {
        continue;
      }
      if (std::optional<std::string> hint = eventHint(request, notes[i])) {
        notes.insert(notes.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(*hint));
        ++i;
      }
    }
  }
}

}  // namespace clustfit::cli
