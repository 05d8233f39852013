// The native side of clustfit.dask.fit: a partition's engine (Partition: intake over the
// partition's rows, then single passes at broadcast states) and the driver's fit, whose passes go
// to a Python callable that gathers the partitions' sums.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "cli/fit_command.h"
#include "cli/request.h"

namespace clustfit::python {

// The fit of module.cc's fit() with `hooks` (none: the plug-in as the program drives it).
pybind11::dict fitColumns(const pybind11::list& columns,
                          const cli::RequestArgs& args,
                          const std::string& source,
                          bool observationStats,
                          const cli::EngineHooks* hooks);

// Adds Partition and fit_driven to the module.
void addDistributedFit(pybind11::module_& module);

}  // namespace clustfit::python
