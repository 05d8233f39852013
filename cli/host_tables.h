// The host's own result tables: two-column tables built in a table object through the table
// service, like the engine's, and the rows of "GEEModelInfo".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/data_provider.h"
#include "cli/request.h"
#include "hostkernel/table_extension.h"
#include "include/clustfit/ext_table.h"
#include "include/clustfit/options.h"

namespace clustfit::cli {

using TextRows = std::vector<std::pair<std::string, std::string>>;
using NumberRows = std::vector<std::pair<std::string, double>>;

// Creates table `name` titled `title` with the text columns "Description" and "Value" in
// `object`; gives the table, or none when the object refuses a table or a column.
CfTable* writeDescriptionTable(CfTableObject* object,
                               const std::u16string& name,
                               const std::string& title,
                               const TextRows& rows);

// Creates table `name` titled `title` with the columns "Criterion" (text) and "Value"
// (double); a missing value gives a missing cell.
CfTable* writeCriterionTable(CfTableObject* object,
                             const std::u16string& name,
                             const std::string& title,
                             const NumberRows& rows);

// A table object of the program's own, for the tables it builds outside the engine.
class HostTableObject {
 public:
  HostTableObject();
  ~HostTableObject();
  HostTableObject(const HostTableObject&) = delete;
  HostTableObject& operator=(const HostTableObject&) = delete;
  // None when the table service is not available.
  CfTableObject* object() const { return object_; }

 private:
  CfTableExtension* extension_ = nullptr;
  CfTableObject* object_ = nullptr;
};

// The display name of the working correlation of `request` ("Exchangeable", "AR(1)", ...).
std::string correlationLabel(const FitRequest& request);

// "GEEModelInfo" rows after intake, from the engine's options copy (the cluster statistics it
// derived) and the provider's levels: correlation structure, subject and within-subject
// effects, number of clusters, correlation matrix dimension, largest and smallest cluster.
TextRows geeModelInfoRows(const FitRequest& request,
                          const CsvTable& table,
                          const DataProvider& provider,
                          const FitOptions& derived);

}  // namespace clustfit::cli
