// The native module _clustfit: fits a request over columns handed in from Python with the
// program's own front end (request checks, data provider, engine driving, rendering). The fit
// runs with the GIL released, so fits on several Python threads run at the same time; every
// C++ failure surfaces as a Python exception, never as an abort.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/csv_reader.h"
#include "cli/render.h"
#include "cli/request.h"
#include "cli/table_fit.h"
#include "python/array_table.h"
#include "python/distributed_fit.h"

namespace py = pybind11;

namespace clustfit::python {
namespace {

// A new rows x columns array holding the doubles at `values`, row by row.
py::array_t<double> matrix(const double* values, size_t rows, size_t columns) {
  py::array_t<double> out({rows, columns});
  // An empty matrix skips the copy, since the source pointer may then be null. Otherwise `values`
  // must hold at least rows * columns doubles.
  if (rows * columns > 0) std::memcpy(out.mutable_data(), values, rows * columns * sizeof(double));
  return out;
}

// The square k x k matrix of `values` (k*k of them), or none when empty.
py::object squareMatrix(const std::vector<double>& values) {
  if (values.empty()) return py::none();
  // Finds the side by counting up, which avoids rounding in a floating square root: nine values
  // stop at k = 3. The size must be a perfect square, because matrix then copies k * k doubles.
  size_t k = 0;
  while (k * k < values.size()) ++k;
  return matrix(values.data(), k, k);
}

}  // namespace

// Both fit and fitDriven end up here, the first with null hooks. The table is built with the GIL
// held, the fit and its rendering run without it, and the results are then copied into a dict that
// owes nothing to the local C++ objects.
py::dict fitColumns(const py::list& columns,
                    const cli::RequestArgs& args,
                    const std::string& source,
                    bool observationStats,
                    const cli::EngineHooks* hooks) {
  cli::CsvTable table;
  buildArrayTable(columns, source, &table);
  cli::TableFit result;
  std::string json;
  std::string text;
  {
    // Everything in this block works on C++ values declared outside it. When hooks install a
    // relay, relayPass takes the GIL back by itself for each pass.
    py::gil_scoped_release released;
    result = cli::fitTable(table, args, observationStats, hooks);
    if (result.input.ok()) {
      json = cli::renderJson(result.output);
      text = cli::renderText(result.output);
    }
  }
  py::dict out;
  if (!result.input.ok()) {
    // A rejected request gives a dict with this key alone, so callers must look at it before
    // reading any other.
    out["input_error"] = result.input.message();
    return out;
  }
  out["input_error"] = py::none();
  // The status is passed on as a value, not raised: a fit that ended with a non-zero status still
  // delivers its text, JSON and estimates.
  out["status"] = result.output.status;
  out["json"] = json;
  out["text"] = text;
  const cli::FitEstimates& estimates = result.products.estimates;
  out["fitted"] = estimates.fitted;
  out["gee_formed"] = estimates.geeFormed;
  out["converged"] = estimates.converged;
  out["iterations"] = estimates.iterations;
  out["sandwich"] = cli::sandwichName(estimates.sandwich);
  out["active"] = estimates.activeColumns;
  out["scale"] = estimates.scale;
  // An empty covariance becomes None, so Python can tell a matrix that was not formed from one of
  // zeros.
  out["cov_model"] = squareMatrix(estimates.modelCovariance);
  out["cov"] = squareMatrix(estimates.empiricalCovariance);
  const std::vector<double>& weights = result.products.ipWeights;
  // The weights become an n x 1 matrix rather than a flat array: five weights give shape (5, 1).
  out["ip_weights"] =
      weights.empty() ? py::object(py::none()) : matrix(weights.data(), weights.size(), 1);
  const auto& stats = result.products.observationStats;
  // Rows of std::array<double, 7> lie back to back: the vector is already the matrix.
  static_assert(sizeof(cli::ObservationStatValues) ==
                sizeof(double) * std::tuple_size_v<cli::ObservationStatValues>);
  // The emptiness test also guards stats.front(), which needs at least one row. Two rows copy 2 *
  // 7 = 14 doubles, row by row.
  out["obstats"] = stats.empty() ? py::object(py::none())
                                 : matrix(stats.front().data(),
                                          stats.size(),
                                          std::tuple_size_v<cli::ObservationStatValues>);
  return out;
}

namespace {

// Null hooks leave the engine to be driven the ordinary way, without relay or partition totals.
py::dict fit(const py::list& columns,
             const cli::RequestArgs& args,
             const std::string& source,
             bool observationStats) {
  return fitColumns(columns, args, source, observationStats, nullptr);
}

// The dropout options of a request, as typed: none when not given.
using DropoutText = std::optional<std::string> cli::DropoutArgs::*;

// def_readwrite reaches only direct members of RequestArgs, and these options sit one level down
// in its dropout member. Each member pointer given as template argument yields a plain getter that
// def_property can bind.
template <DropoutText Member>
std::optional<std::string> dropoutText(const cli::RequestArgs& args) {
  return args.dropout.*Member;
}

// Assigning None in Python arrives as an empty optional, which returns the option to its not-given
// state.
template <DropoutText Member>
void setDropout(cli::RequestArgs& args, std::optional<std::string> value) {
  args.dropout.*Member = std::move(value);
}

}  // namespace

// The name given here sets the module's init symbol, so it must match the file name under which
// Python imports the extension.
PYBIND11_MODULE(_clustfit, module) {
  module.doc() = "clustfit's native fitting module; use the clustfit package instead.";

  // Members of standard container types are converted by copying. Python code must therefore
  // assign a whole new list; appending to one it has read changes only the copy.
  py::class_<cli::RequestArgs>(module, "RequestArgs")
      .def(py::init<>())
      .def_readwrite("data_path", &cli::RequestArgs::dataPath)
      .def_readwrite("model", &cli::RequestArgs::model)
      .def_readwrite("class_lists", &cli::RequestArgs::classLists)
      .def_readwrite("dist", &cli::RequestArgs::dist)
      .def_readwrite("link", &cli::RequestArgs::link)
      .def_readwrite("subject_lists", &cli::RequestArgs::subjectLists)
      .def_readwrite("within", &cli::RequestArgs::within)
      .def_readwrite("corr", &cli::RequestArgs::corr)
      .def_readwrite("weight", &cli::RequestArgs::weight)
      .def_readwrite("freq", &cli::RequestArgs::freq)
      .def_readwrite("offset", &cli::RequestArgs::offset)
      .def_readwrite("descending", &cli::RequestArgs::descending)
      .def_readwrite("fixed_levels", &cli::RequestArgs::fixedLevels)
      .def_readwrite("fixed_response_counts", &cli::RequestArgs::fixedResponseCounts)
      .def_readwrite("event", &cli::RequestArgs::event)
      .def_readwrite("ref", &cli::RequestArgs::ref)
      .def_readwrite("alpha", &cli::RequestArgs::alpha)
      .def_readwrite("max_iter", &cli::RequestArgs::maxIter)
      .def_readwrite("converge", &cli::RequestArgs::converge)
      .def_readwrite("singular", &cli::RequestArgs::singular)
      .def_readwrite("scale", &cli::RequestArgs::scale)
      .def_readwrite("sandwich", &cli::RequestArgs::sandwich)
      .def_readwrite("init", &cli::RequestArgs::init)
      .def_readwrite("threads", &cli::RequestArgs::threads)
      .def_readwrite("memory", &cli::RequestArgs::memory)
      .def_readwrite("score_tests", &cli::RequestArgs::scoreTests)
      .def_property("dropout_model",
                    dropoutText<&cli::DropoutArgs::model>,
                    setDropout<&cli::DropoutArgs::model>)
      .def_property(
          "dropout_prev", dropoutText<&cli::DropoutArgs::prev>, setDropout<&cli::DropoutArgs::prev>)
      .def_property("dropout_weights",
                    dropoutText<&cli::DropoutArgs::weights>,
                    setDropout<&cli::DropoutArgs::weights>)
      .def_property("weight_limit",
                    dropoutText<&cli::DropoutArgs::limit>,
                    setDropout<&cli::DropoutArgs::limit>);

  module.def("fit",
             &fit,
             py::arg("columns"),
             py::arg("args"),
             py::arg("source"),
             py::arg("observation_stats"),
             "Fits `args` over `columns` (see array_table.h); gives a dict of the results.");
  // Called after RequestArgs is registered, so the signatures pybind11 generates for these
  // functions show its Python name.
  addDistributedFit(module);
  // Converted to a Python list once, at import. It gives callers the labels for the columns of the
  // obstats matrix without repeating them in Python.
  module.attr("observation_stat_columns") = std::vector<std::string>(
      cli::kObservationStatColumns.begin(), cli::kObservationStatColumns.end());
}

}  // namespace clustfit::python
