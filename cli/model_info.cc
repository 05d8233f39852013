// "ModelInfo" rows and their table. Labels come from the catalogue where it has them.
#include "cli/model_info.h"

#include <algorithm>

#include "cli/catalogue_labels.h"
#include "cli/text_format.h"
#include "hostkernel/utf_convert.h"

namespace clustfit::cli {
// Names are compared as written, so one with capitals would not match. A name that passes every
// test, "multinomial" among them, gets the last label without an error, so a new distribution
// needs its own test here.
std::string distributionLabel(const FitRequest& request) {
  const std::string& name = request.distributionName;
  if (name == "normal") return catalogueLabel("CLUSTMSG_VAL_DIST_NORMAL", "Normal");
  if (name == "poisson") return catalogueLabel("CLUSTMSG_VAL_DIST_POISSON", "Poisson");
  if (name == "binary") return catalogueLabel("CLUSTMSG_VAL_DIST_BINARY", "Binary");
  if (name == "binomial") return catalogueLabel("CLUSTMSG_VAL_DIST_BINOMIAL", "Binomial");
  if (name == "gamma") return catalogueLabel("CLUSTMSG_VAL_DIST_GAMMA", "Gamma");
  if (name == "igaussian") return catalogueLabel("CLUSTMSG_VAL_DIST_INVGAUSS", "Inverse Gaussian");
  if (name == "negbin") return catalogueLabel("CLUSTMSG_VAL_DIST_NEGBIN", "Negative Binomial");
  return catalogueLabel("CLUSTMSG_VAL_DIST_MULTINOMIAL", "Multinomial");
}

// Picks the label from request.link; the distribution only decides whether the logit, probit,
// cloglog and loglog links read as cumulative. Identity, log, reciprocal and power links get the
// same label for a multinomial response as for the others.
std::string linkLabel(const FitRequest& request) {
  // A multinomial response with a logit, probit or log-log type link is a cumulative model.
  const bool cumulative = request.distribution == CLUSTFIT_DIST_MULTINOMIAL;
  switch (request.link) {
    case CLUSTFIT_LINK_IDENTITY:
      return catalogueLabel("CLUSTMSG_VAL_LINK_IDENTITY", "Identity");
    case CLUSTFIT_LINK_LOGIT:
      return cumulative ? catalogueLabel("CLUSTMSG_VAL_LINK_CLOGIT", "Cumulative Logit")
                        : catalogueLabel("CLUSTMSG_VAL_LINK_LOGIT", "Logit");
    case CLUSTFIT_LINK_PROBIT:
      // Only the link's own name is looked up; the prefix is fixed English text. With the fallback
      // in use a multinomial response gives "Cumulative Probit". Cumulative logit differs, having
      // a catalogue symbol for the whole phrase.
      return (cumulative ? "Cumulative " : "") +
             catalogueLabel("CLUSTMSG_VAL_LINK_PROBIT", "Probit");
    case CLUSTFIT_LINK_LOG:
      return catalogueLabel("CLUSTMSG_VAL_LINK_LOG", "Log");
    case CLUSTFIT_LINK_CLOGLOG:
      return (cumulative ? "Cumulative " : "") +
             catalogueLabel("CLUSTMSG_VAL_LINK_CLOGLOG", "CLogLog");
    case CLUSTFIT_LINK_LOGLOG:
      return cumulative ? "Cumulative LogLog" : "LogLog";
    case CLUSTFIT_LINK_RECIPROCAL:
      return catalogueLabel("CLUSTMSG_VAL_LINK_RECIPROCAL", "Reciprocal");
    case CLUSTFIT_LINK_POWER_MINUS_TWO:
      return catalogueLabel("CLUSTMSG_VAL_LINK_POWERMTWO", "Power(-2)");
    default:
      // Takes the generalized logit and also a link value without a case above, so a new link
      // needs a case to get its own label.
      return "Generalized Logit";
  }
}

// The order of the add calls is the print order. A plain response without offset, weight or
// frequency gives 4 rows; an events/trials response with a weight gives 3 + 2 + 1 = 6.
std::vector<std::pair<std::string, std::string>> modelInfoRows(const FitRequest& request,
                                                               const CsvTable& table) {
  std::vector<std::pair<std::string, std::string>> rows;
  const auto add = [&](std::string_view symbol, std::string_view fallback, std::string value) {
    rows.emplace_back(catalogueLabel(symbol, fallback), std::move(value));
  };
  add("CLUSTMSG_VAL_INFILE", "Data Set", request.dataSource);
  add("CLUSTMSG_VAL_DIST", "Distribution", distributionLabel(request));
  add("CLUSTMSG_VAL_LINK", "Link Function", linkLabel(request));
  if (request.formula.eventsTrials()) {
    add("CLUSTMSG_VAL_EVENT", "Response Variable (Events)", request.formula.response);
    add("CLUSTMSG_VAL_TRIAL", "Response Variable (Trials)", request.formula.trials);
  } else {
    add("CLUSTMSG_VAL_RESPONSE", "Dependent Variable", request.formula.response);
  }
  // Does no range check: a column of -1 would turn into a huge index in the cast, so the callers
  // below test the column first. Column 0 is a real column.
  const auto nameOf = [&](int32_t column) {
    return table.columns[static_cast<size_t>(column)].name;
  };
  if (request.offsetColumn >= 0)
    add("CLUSTMSG_VAL_OFFSET", "Offset Variable", nameOf(request.offsetColumn));
  if (request.weightColumn >= 0)
    add("CLUSTMSG_VAL_WEIGHT", "Weight Variable", nameOf(request.weightColumn));
  if (request.frequencyColumn >= 0) {
    add("CLUSTMSG_VAL_FREQ", "Frequency Variable", nameOf(request.frequencyColumn));
  }
  return rows;
}

CfTable* writeModelInfoTable(CfTableObject* object,
                             const std::vector<std::pair<std::string, std::string>>& rows) {
  if (object == nullptr) return nullptr;
  // The spec holds bare pointers into title and name, so both strings must live until newTable
  // returns. Lengths count UTF-16 units.
  const std::u16string title =
      kernel::utf8ToUtf16(catalogueLabel("CLUSTMSG_TABLE_MODELINFO", "Model Information"));
  const std::u16string name = u"ModelInfo";
  CfTableSpec spec{};
  spec.name = name.c_str();
  spec.nameLength = static_cast<int64_t>(name.size());
  spec.title = title.c_str();
  spec.titleLength = static_cast<int64_t>(title.size());
  CfTable* table = object->newTable(object, &spec);
  if (table == nullptr) return nullptr;
  // Starting at 1 keeps both columns at least one wide when there are no rows or only empty texts.
  // The descriptions "Data Set" and "Link Function" give 13.
  int64_t widths[2] = {1, 1};
  for (const auto& [description, value] : rows) {
    widths[0] = std::max(widths[0], displayWidth(description));
    widths[1] = std::max(widths[1], displayWidth(value));
  }
  const std::u16string labels[2] = {
      kernel::utf8ToUtf16(catalogueLabel("CLUSTMSG_NAME_DESCRIPTION", "Description")),
      kernel::utf8ToUtf16(catalogueLabel("CLUSTMSG_NAME_VALUE", "Value"))};
  const char16_t* names[2] = {u"Description", u"Value"};
  CfColumn* columns[2] = {nullptr, nullptr};
  for (int c = 0; c < 2; ++c) {
    CfColumnSpec column{};
    column.name = names[c];
    column.label = labels[c].c_str();
    column.labelLength = static_cast<int64_t>(labels[c].size());
    column.type = CLUSTFIT_COLUMN_TEXT;
    // The cap of 1 << 20, or 1048576, is applied in 64 bits before the cast, so a very long text
    // cannot overflow the 32-bit width.
    column.width = static_cast<int32_t>(std::min<int64_t>(widths[c], 1 << 20));
    columns[c] = table->addColumn(table, &column);
    // Dropping the table keeps one with a missing column from staying in the object.
    if (columns[c] == nullptr) {
      object->dropTable(object, 0, 0, &table);
      return nullptr;
    }
  }
  for (const auto& [description, value] : rows) {
    columns[0]->setNarrowText(
        columns[0], description.data(), static_cast<int64_t>(description.size()));
    columns[1]->setNarrowText(columns[1], value.data(), static_cast<int64_t>(value.size()));
    table->commitRow(table);
  }
  return table;
}

}  // namespace clustfit::cli
