// The fit of a request against an in-memory table: request check, provider, engine run.
#include "cli/table_fit.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "cli/data_provider.h"
#include "cli/fit_messages.h"
#include "hostkernel/kernel_object.h"
#include "hostkernel/record_extension.h"

namespace clustfit::cli {

TableFit fitTable(const CsvTable& table, const RequestArgs& args, bool observationStats) {
  TableFit fit;
  fit.output.status = kExitUsage;
  int32_t threads = 1;
  fit.input = resolveThreadCount(args, kernel::hostCpuCount(), &threads);
  if (!fit.input.ok()) return fit;
  FitRequest request;
  fit.input = buildRequest(table, args, threads, &request);
  if (!fit.input.ok()) return fit;
  std::unique_ptr<DataProvider> provider;
  fit.input = DataProvider::create(table, request, &provider);
  if (!fit.input.ok()) return fit;
  fit.input = checkInitialValues(request, provider->design().columnCount());
  if (!fit.input.ok()) return fit;
  // The program's own messages, as the fit command gives them; rows are named as the lines of
  // the table written as CSV.
  const DataLines rows;
  const std::vector<ComputedFailures> noComputedFailures;
  fitWithProgramMessages(
      {table, request, *provider, noComputedFailures, rows}, &fit.output, [&](RunOutput* output) {
        // The budget is the process's: it holds for this fit and then goes back to what it was.
        const int64_t previousBudget = kernel::recordMemoryBudget();
        if (request.memoryBytes) kernel::setRecordMemoryBudget(*request.memoryBytes);
        fit.products.observationStatsWanted = observationStats;
        runFit(request, table, provider.get(), output, &fit.products);
        if (request.memoryBytes) kernel::setRecordMemoryBudget(previousBudget);
        return fit.products.estimableParameters;
      });
  return fit;
}

}  // namespace clustfit::cli
