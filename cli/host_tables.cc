// The host's two-column tables with their rows, and the working correlation matrix. Labels come
// from the message catalogue where it has them.
#include "cli/host_tables.h"

#include <algorithm>

#include "cli/catalogue_labels.h"
#include "cli/fit_checks.h"
#include "cli/text_format.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

struct ColumnDef {
  const char16_t* name;
  std::string label;
  int32_t type;
  int32_t width;
};

// A new table with `columns`; none (and nothing left behind) when any part is refused.
CfTable* newTable(CfTableObject* object,
                  const std::u16string& name,
                  const std::string& title,
                  const std::vector<ColumnDef>& columns,
                  std::vector<CfColumn*>* made) {
  if (object == nullptr) return nullptr;
  const std::u16string wideTitle = kernel::utf8ToUtf16(title);
  CfTableSpec spec{};
  spec.name = name.c_str();
  spec.nameLength = static_cast<int64_t>(name.size());
  spec.title = wideTitle.c_str();
  spec.titleLength = static_cast<int64_t>(wideTitle.size());
  CfTable* table = object->newTable(object, &spec);
  if (table == nullptr) return nullptr;
  for (const ColumnDef& def : columns) {
    const std::u16string label = kernel::utf8ToUtf16(def.label);
    CfColumnSpec column{};
    column.name = def.name;
    column.label = label.c_str();
    column.labelLength = static_cast<int64_t>(label.size());
    column.type = def.type;
    column.width = def.width;
    CfColumn* added = table->addColumn(table, &column);
    if (added == nullptr) {
      object->dropTable(object, 0, 0, &table);
      return nullptr;
    }
    made->push_back(added);
  }
  return table;
}

int32_t textWidth(const std::string& text, int32_t least) {
  return static_cast<int32_t>(std::clamp<int64_t>(displayWidth(text), least, 1 << 20));
}

void setText(CfColumn* column, const std::string& text) {
  column->setNarrowText(column, text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace

CfTable* writeDescriptionTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const TextRows& rows) {
  int32_t widths[2] = {1, 1};
  for (const auto& [description, value] : rows) {
    widths[0] = std::max(widths[0], textWidth(description, 1));
    widths[1] = std::max(widths[1], textWidth(value, 1));
  }
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(
      object,
      name,
      title,
      {{u"Description",
        catalogueLabel("CLUSTMSG_NAME_DESCRIPTION", "Description"),
        CLUSTFIT_COLUMN_TEXT,
        widths[0]},
       {u"Value", catalogueLabel("CLUSTMSG_NAME_VALUE", "Value"), CLUSTFIT_COLUMN_TEXT, widths[1]}},
      &columns);
  if (table == nullptr) return nullptr;
  for (const auto& [description, value] : rows) {
    setText(columns[0], description);
    setText(columns[1], value);
    table->commitRow(table);
  }
  return table;
}

CfTable* writeCriterionTable(CfTableObject* object,
                             const std::u16string& name,
                             const std::string& title,
                             const NumberRows& rows) {
  int32_t width = 1;
  for (const auto& row : rows) width = std::max(width, textWidth(row.first, 1));
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(
      object,
      name,
      title,
      {{u"Criterion",
        catalogueLabel("CLUSTMSG_NAME_CRITERION", "Criterion"),
        CLUSTFIT_COLUMN_TEXT,
        width},
       {u"Value", catalogueLabel("CLUSTMSG_NAME_VALUE", "Value"), CLUSTFIT_COLUMN_DOUBLE, 8}},
      &columns);
  if (table == nullptr) return nullptr;
  for (const auto& [criterion, value] : rows) {
    setText(columns[0], criterion);
    columns[1]->setNumber(columns[1], &value, CLUSTFIT_NUMBER_DOUBLE);
    table->commitRow(table);
  }
  return table;
}

HostTableObject::HostTableObject() {
  extension_ =
      static_cast<CfTableExtension*>(kernel::kernelObject()->loadExtension(u"qvtab", 5, 0));
  if (extension_ == nullptr) return;
  const int64_t options[4] = {1, 0, 1, 0};
  object_ = extension_->createTable(extension_, options, 0);
}

HostTableObject::~HostTableObject() {
  if (object_ != nullptr) object_->release(object_);
  if (extension_ != nullptr) extension_->release(extension_);
}

std::string correlationLabel(const FitRequest& request) {
  switch (request.corrType) {
    case CLUSTFIT_CORR_EXCHANGEABLE:
      return catalogueLabel("CLUSTMSG_CORR_EXCH", "Exchangeable");
    case CLUSTFIT_CORR_AR1:
      return catalogueLabel("CLUSTMSG_CORR_AR", "AR(1)");
    case CLUSTFIT_CORR_UNSTRUCTURED:
      return catalogueLabel("CLUSTMSG_CORR_UNSTR", "Unstructured");
    case CLUSTFIT_CORR_MDEP:
      return std::to_string(request.corrParam) + "-Dependent";
    case CLUSTFIT_CORR_FIXED:
      return "Fixed";
    default:
      return "Independent";
  }
}

TextRows geeModelInfoRows(const FitRequest& request,
                          const CsvTable& table,
                          const DataProvider& provider,
                          const FitOptions& derived) {
  const auto nameOf = [&](int32_t column) {
    return table.columns[static_cast<size_t>(column)].name;
  };
  std::string subject;
  for (const int32_t column : request.subjectColumns) {
    if (!subject.empty()) subject += "*";
    subject += nameOf(column);
  }
  TextRows rows;
  const auto add = [&](std::string_view symbol, std::string_view fallback, std::string value) {
    rows.emplace_back(catalogueLabel(symbol, fallback), std::move(value));
  };
  add("CLUSTMSG_CORR", "Correlation Structure", correlationLabel(request));
  add("CLUSTMSG_SUBJECTEFFECT",
      "Subject Effect",
      subject + " (" + std::to_string(provider.subjectLevels().usableLevelCount) + " levels)");
  if (request.withinColumn >= 0) {
    add("CLUSTMSG_WITHINEFFECT",
        "Within-Subject Effect",
        nameOf(request.withinColumn) + " (" +
            std::to_string(provider.withinLevels().usableLevelCount) + " levels)");
  }
  // Subjects without a usable row are no clusters of the fit.
  const ClusterSizes clusters = usableClusterSizes(request, provider);
  add("CLUSTMSG_NUMBERSUBJECTS", "Number of Clusters", std::to_string(clusters.count));
  add("CLUSTMSG_DIMENSIONCORR", "Correlation Matrix Dimension", std::to_string(derived.corrDim));
  add("CLUSTMSG_MAXSIZESUBJECT", "Maximum Cluster Size", std::to_string(clusters.largest));
  add("CLUSTMSG_MINSIZESUBJECT", "Minimum Cluster Size", std::to_string(clusters.smallest));
  return rows;
}

TextRows geeFitRows(const CfGeeResults& gee) {
  if (gee.formed == 0) return {};
  return {{"Scale", isMissing(gee.scale) ? "." : shortestNumberText(gee.scale)},
          {"Iterations", std::to_string(gee.iterations)}};
}

std::vector<std::string> withinLevelTexts(const FitRequest& request, const DataProvider& provider) {
  const ClassLevels* levels = provider.classLevels(request.withinColumn);
  if (levels == nullptr) return {};
  const RepeatedLevels& within = provider.withinLevels();
  std::vector<std::string> texts;
  for (int32_t position = 0; position < within.usableLevelCount; ++position) {
    const int32_t level = within.combinations[static_cast<size_t>(position)];
    if (level < 0 || level >= levels->levelCount()) break;
    texts.push_back(levels->texts[static_cast<size_t>(level)]);
  }
  return texts;
}

std::vector<std::string> positionLabels(const std::vector<std::string>& withinTexts,
                                        int32_t dimension) {
  std::vector<std::string> labels;
  for (int32_t position = 0; position < dimension; ++position) {
    labels.push_back(static_cast<size_t>(position) < withinTexts.size()
                         ? withinTexts[static_cast<size_t>(position)]
                         : std::to_string(position + 1));
  }
  return labels;
}

CfTable* writeWorkingCorrelationTable(CfTableObject* object,
                                      const std::string& title,
                                      const std::vector<std::string>& labels,
                                      const CfGeeResults& gee) {
  const int32_t d = gee.corrDim;
  if (d <= 0 || gee.workingCorrelation == nullptr || labels.size() != static_cast<size_t>(d)) {
    return nullptr;
  }
  int32_t rowNameWidth = 1;
  for (const std::string& label : labels)
    rowNameWidth = std::max(rowNameWidth, textWidth(label, 1));
  std::vector<std::u16string> names;
  for (int32_t j = 1; j <= d; ++j) names.push_back(u"Col" + kernel::utf8ToUtf16(std::to_string(j)));
  std::vector<ColumnDef> defs = {{u"RowName", "", CLUSTFIT_COLUMN_TEXT, rowNameWidth}};
  for (int32_t j = 0; j < d; ++j) {
    defs.push_back({names[static_cast<size_t>(j)].c_str(),
                    labels[static_cast<size_t>(j)],
                    CLUSTFIT_COLUMN_DOUBLE,
                    8});
  }
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(object, u"WorkingCorrelation", title, defs, &columns);
  if (table == nullptr) return nullptr;
  for (int32_t i = 0; i < d; ++i) {
    setText(columns[0], labels[static_cast<size_t>(i)]);
    for (int32_t j = 0; j < d; ++j) {
      // Lower triangle by rows: (i, j) with j <= i at i(i+1)/2 + j.
      const int32_t row = std::max(i, j);
      const int32_t col = std::min(i, j);
      const double value = gee.workingCorrelation[static_cast<int64_t>(row) * (row + 1) / 2 + col];
      columns[static_cast<size_t>(j) + 1]->setNumber(
          columns[static_cast<size_t>(j) + 1], &value, CLUSTFIT_NUMBER_DOUBLE);
    }
    table->commitRow(table);
  }
  return table;
}

NumberRows fitStatisticsRows(const CfFitStatistics& statistics) {
  return {{"-2 Log Likelihood", statistics.minus2LogLikelihood},
          {"AIC", statistics.aic},
          {"AICC", statistics.aicc},
          {"BIC", statistics.bic},
          {"Deviance", statistics.deviance},
          {"Pearson Chi-Square", statistics.pearsonChiSquare},
          {"Scale", statistics.scale}};
}

NumberRows fitCriteriaRows(const CfGeeResults& gee) {
  return {{"QIC", gee.qic}, {"QICu", gee.qicu}};
}

CfTable* writeScoreTestsTable(CfTableObject* object,
                              const std::string& title,
                              const std::vector<ScoreTestRow>& rows,
                              const std::vector<std::string>& footnotes) {
  int32_t width = 1;
  for (const ScoreTestRow& row : rows) width = std::max(width, textWidth(row.effect, 1));
  std::vector<CfColumn*> columns;
  CfTable* table = newTable(
      object,
      u"ScoreTests",
      title,
      {{u"Effect", catalogueLabel("CLUSTMSG_NAME_EFFECT", "Effect"), CLUSTFIT_COLUMN_TEXT, width},
       {u"DF", "DF", CLUSTFIT_COLUMN_INTEGER, 4},
       {u"ChiSq", "Chi-Square", CLUSTFIT_COLUMN_DOUBLE, 8},
       {u"ProbChiSq", "Pr > ChiSq", CLUSTFIT_COLUMN_DOUBLE, 8}},
      &columns);
  if (table == nullptr) return nullptr;
  for (const ScoreTestRow& row : rows) {
    setText(columns[0], row.effect);
    if (isMissing(row.degreesOfFreedom)) {
      columns[1]->setNumber(columns[1], nullptr, CLUSTFIT_NUMBER_INT32);
    } else {
      const auto df = static_cast<int32_t>(row.degreesOfFreedom);
      columns[1]->setNumber(columns[1], &df, CLUSTFIT_NUMBER_INT32);
    }
    columns[2]->setNumber(columns[2], &row.chiSquare, CLUSTFIT_NUMBER_DOUBLE);
    columns[3]->setNumber(columns[3], &row.pValue, CLUSTFIT_NUMBER_DOUBLE);
    table->commitRow(table);
  }
  for (const std::string& footnote : footnotes) {
    const std::u16string text = kernel::utf8ToUtf16(footnote);
    table->addFootnote(table, text.c_str(), static_cast<int64_t>(text.size()));
  }
  return table;
}

}  // namespace clustfit::cli
