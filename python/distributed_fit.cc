// Partition engines and the driver's relay; see distributed_fit.h and docs/scaling.md.
#include "python/distributed_fit.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/partition_engine.h"
#include "include/clustfit/distributed.h"
#include "python/array_table.h"

namespace py = pybind11;

namespace clustfit::python {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Runs one fit across partitions. In a worker, a Partition takes in its own rows once, gives its
// intake totals and then answers single passes at broadcast states. In the driver, fitDriven adds
// those totals to an engine after intake and installs relayPass, through which the engine asks the
// Python gather callable for the partitions' sums. partitionLevels reports the levels and cluster
// sizes that have to be agreed on between partitions. Engine entry points are looked up by name,
// and the lock on the Python interpreter (GIL) is released around engine work and taken back
// before Python objects are built.
template <typename Function>
Function engineSymbol(const cli::EngineSession& session, const char* name) {
  auto* function = reinterpret_cast<Function>(session.symbol(name));
  if (function == nullptr) {
    throw std::runtime_error(std::string("the engine library lacks ") + name);
  }
  return function;
}

// The array owns its memory, so the result stays valid after the source buffer, often a local
// vector, is gone. The copy is skipped for a zero count, where the source pointer may be null.
py::array_t<double> copyArray(const double* values, size_t count) {
  py::array_t<double> out(count);
  if (count > 0) std::memcpy(out.mutable_data(), values, count * sizeof(double));
  return out;
}

// One partition's engine, kept by a worker process for the passes of one fit.
class Partition {
 public:
  // The list is stored before the table is built, because numeric columns may point into its
  // arrays for as long as the engine lives. After the intake the entry points are resolved and the
  // fit records prepared once, so a constructed object can go straight to totals or runPass.
  Partition(py::list columns, const cli::RequestArgs& args, const std::string& source)
      : columns_(std::move(columns)) {
    cli::CsvTable table;
    buildArrayTable(columns_, source, &table);
    cli::InputStatus input;
    std::string error;
    {
      // Other Python threads can run during the intake. The outcome comes back through input and
      // error and is turned into exceptions only after this block.
      py::gil_scoped_release released;
      engine_ = cli::PartitionEngine::open(std::move(table), args, &input, &error);
    }
    // The input is checked before the engine pointer, so a bad request raises ValueError with its
    // own message, while a failure to open the engine raises RuntimeError.
    if (!input.ok()) throw py::value_error(input.message());
    if (engine_ == nullptr) throw std::runtime_error(error);
    const cli::EngineSession& session = engine_->session();
    totalsSize_ = engineSymbol<int64_t (*)(EngineInstance*)>(session, "cfdist_totals_size");
    exportTotals_ = engineSymbol<CfDistExportTotals>(session, "cfdist_export_totals");
    runPass_ = engineSymbol<CfDistRunPass>(session, "cfdist_run_pass");
    const auto prepare = engineSymbol<CfDistPreparePartition>(session, "cfdist_prepare_partition");
    // Preparation comes after all symbols are resolved, and a non-zero result abandons the object,
    // so no pass can run on unprepared records.
    if (prepare(engine_->instance()) != 0) {
      throw std::runtime_error("the engine could not prepare the partition's fit records");
    }
  }

  py::array_t<double> totals() const {
    // The engine is asked for the size first, so that the buffer fits what the export writes. A
    // negative size means that there are no totals to give.
    const int64_t size = totalsSize_(engine_->instance());
    if (size < 0) throw std::runtime_error("the partition's engine has no intake totals");
    std::vector<double> values(static_cast<size_t>(size));
    if (exportTotals_(engine_->instance(), values.data()) != 0) {
      throw std::runtime_error("the partition's engine could not give its intake totals");
    }
    return copyArray(values.data(), values.size());
  }

  // The pass's sums and its status; raises when the engine cannot run the pass.
  py::tuple runPass(int32_t code, const DoubleArray& broadcast) {
    const double* state = broadcast.data();
    const auto size = static_cast<int64_t>(broadcast.size());
    // Slots 0, 2 and 4 are read below, so five values are the least that can be indexed.
    if (size < 5) throw py::value_error("the broadcast state is too short");
    // The largest flat form any pass has for these counts (see engine/estimation/slot_sums.h).
    const auto k = static_cast<int64_t>(state[0]);
    const auto columns = static_cast<int64_t>(state[2]);
    const auto d = static_cast<int64_t>(state[4]);
    // The capacity is an upper bound worked out from the three counts. With k = 3, columns = 4 and
    // d = 2 it is 6*7/2 + 5*6 + 4*5 + 16 = 21 + 30 + 20 + 16 = 87 doubles.
    const int64_t capacity =
        (columns + 2) * (columns + 3) / 2 + (k + 2) * (k + 3) + (d + 2) * (d + 3) + 16;
    std::vector<double> sums(static_cast<size_t>(std::max<int64_t>(capacity, 1)));
    int64_t count = 0;
    // Two outcomes are kept apart: failure says that the engine could not run the pass and raises,
    // while status belongs to the pass and travels back to Python with the sums.
    int32_t status = 0;
    int32_t failure = 0;
    {
      py::gil_scoped_release released;
      failure =
          runPass_(engine_->instance(), code, state, size, sums.data(), capacity, &count, &status);
    }
    if (failure != 0) {
      throw std::runtime_error("the partition could not run pass " + std::to_string(code) +
                               " (engine status " + std::to_string(failure) + ")");
    }
    // Only the count entries the engine reported are returned, not the whole capacity.
    return py::make_tuple(copyArray(sums.data(), static_cast<size_t>(count)), status);
  }

 private:
  // Declared before engine_ on purpose: members are destroyed in reverse order, so the engine goes
  // away before the arrays its table may point into.
  py::list columns_;  // arrays the table borrows
  std::unique_ptr<cli::PartitionEngine> engine_;
  int64_t (*totalsSize_)(EngineInstance*) = nullptr;
  CfDistExportTotals exportTotals_ = nullptr;
  CfDistRunPass runPass_ = nullptr;
};

// The levels the partition's usable rows give the variables whose levels the partitions must
// share, as [(name, numeric, texts, counts)] (counts: the response's level frequencies), the
// number of usable rows and the clusters that have one: (count, largest, smallest).
py::tuple partitionLevels(const py::list& columns,
                          const cli::RequestArgs& args,
                          const std::string& source) {
  cli::CsvTable table;
  buildArrayTable(columns, source, &table);
  cli::InputStatus input;
  std::vector<cli::PartitionLevels> levels;
  int64_t usable = 0;
  cli::ClusterSizes clusters;
  {
    py::gil_scoped_release released;
    // The table is moved into the call, but borrowed numeric columns still point into the arrays
    // of `columns`, which the Python caller holds until this function returns.
    levels = cli::PartitionEngine::levels(std::move(table), args, &input, &usable, &clusters);
  }
  if (!input.ok()) throw py::value_error(input.message());
  py::list out;
  // Python objects are made here, with the GIL held again and only after the input has passed its
  // check.
  for (const cli::PartitionLevels& variable : levels) {
    out.append(py::make_tuple(variable.name, variable.numeric, variable.texts, variable.counts));
  }
  return py::make_tuple(
      out, usable, py::make_tuple(clusters.count, clusters.largest, clusters.smallest));
}

// What the relay hands to Python and what comes back wrong.
struct Relay {
  // Called once per pass, with the GIL held by relayPass.
  py::function gather;
  // The number of totals arrays given to fitDriven; each gathered list must have exactly this
  // length.
  int32_t partitions = 0;
  // Empty while nothing has gone wrong. fitDriven hands it to Python as relay_error, since the
  // engine itself only sees a non-zero return.
  std::string error;
};

// The engine's relay: calls gather(code, broadcast, sums_size), which gives a list of (sums,
// status) in partition order.
int32_t relayPass(void* context,
                  int32_t code,
                  const double* broadcast,
                  int64_t size,
                  int64_t sumsSize,
                  double* sums,
                  int32_t* statuses) {
  auto* relay = static_cast<Relay*>(context);
  // fitColumns released the GIL before the engine started, so it has to be taken back before any
  // Python call. It is taken outside the try block so that it is still held in the handlers, where
  // the text of a Python exception is read.
  py::gil_scoped_acquire held;
  try {
    const py::list parts =
        relay->gather(code, copyArray(broadcast, static_cast<size_t>(size)), sumsSize);
    // The count is checked before the loop because the engine's output arrays are filled by
    // partition index, one block and one status each.
    if (static_cast<int32_t>(parts.size()) != relay->partitions) {
      relay->error = "the pass came back from " + std::to_string(parts.size()) + " of " +
                     std::to_string(relay->partitions) + " partitions";
      return 1;
    }
    for (int32_t i = 0; i < relay->partitions; ++i) {
      const py::tuple part = parts[static_cast<size_t>(i)].cast<py::tuple>();
      const DoubleArray values = part[0].cast<DoubleArray>();
      // The length must match before the copy below, which takes exactly sumsSize doubles from the
      // array.
      if (values.size() != sumsSize) {
        relay->error = "partition " + std::to_string(i) + " gave " + std::to_string(values.size()) +
                       " sums for pass " + std::to_string(code) + " where " +
                       std::to_string(sumsSize) + " were expected";
        return 1;
      }
      if (sumsSize > 0) {
        // Blocks lie back to back in partition order: with sumsSize = 10, partition 2 fills
        // entries 20 to 29.
        std::memcpy(sums + static_cast<size_t>(i * sumsSize),
                    values.data(),
                    static_cast<size_t>(sumsSize) * sizeof(double));
      }
      statuses[i] = part[1].cast<int32_t>();
    }
    return 0;
  } catch (py::error_already_set& failure) {
    relay->error = failure.what();
  } catch (const std::exception& failure) {
    relay->error = failure.what();
  }
  // Both handlers end here, so an exception reaches the engine as a plain failure code and its
  // text waits in relay->error.
  return 1;
}

// The fit of `columns` (a stand-in with the request's variables: its own rows take no part)
// whose intake totals are those of the partitions and whose passes go through `gather`.
py::dict fitDriven(const py::list& columns,
                   const cli::RequestArgs& args,
                   const std::string& source,
                   const std::vector<DoubleArray>& totals,
                   const std::tuple<int32_t, int32_t, int32_t>& clusters,
                   py::function gather) {
  if (totals.empty()) throw py::value_error("a distributed fit needs at least one partition");
  // The engine receives the address of this local, so it has to stay in place until fitColumns has
  // returned.
  Relay relay{std::move(gather), static_cast<int32_t>(totals.size()), std::string()};
  std::vector<const double*> parts;
  // These pointers borrow from the arrays in `totals`, so that vector must stay unchanged while
  // the engine may add them.
  for (const DoubleArray& part : totals) parts.push_back(part.data());
  cli::EngineHooks hooks;
  hooks.library = cli::PartitionEngine::kLibrary;
  hooks.engineClusters = true;
  // The tuple has the same order as the third result of partitionLevels: count, largest, smallest.
  hooks.clusters =
      cli::ClusterSizes{std::get<0>(clusters), std::get<1>(clusters), std::get<2>(clusters)};
  // Runs inside fitColumns, between the intake and the passes. Returning false reports failure,
  // and relay.error keeps the reason. Captures are by reference, which holds because the hook is
  // used only during that call.
  hooks.afterIntake = [&](const cli::EngineSession& session, EngineInstance* instance) {
    const auto size =
        reinterpret_cast<int64_t (*)(EngineInstance*)>(session.symbol("cfdist_totals_size"));
    const auto add = reinterpret_cast<CfDistAddTotals>(session.symbol("cfdist_add_totals"));
    const auto install =
        reinterpret_cast<CfDistInstallRelay>(session.symbol("cfdist_install_relay"));
    if (size == nullptr || add == nullptr || install == nullptr) {
      relay.error = "the engine library lacks the distributed entry points";
      return false;
    }
    // cfdist_add_totals gets bare pointers without lengths, so every array is compared with the
    // engine's own size beforehand.
    for (const DoubleArray& part : totals) {
      if (part.size() != size(instance)) {
        relay.error = "the partitions' intake totals do not match the request's";
        return false;
      }
    }
    if (add(instance, parts.data(), relay.partitions) != 0) {
      relay.error = "the partitions disagree about the response levels";
      return false;
    }
    // The relay goes in only after the totals have been added, so a disagreement between
    // partitions ends the fit before any pass is sent out.
    if (install(instance, relay.partitions, &relayPass, &relay) != 0) {
      relay.error = "the engine could not take the pass relay";
      return false;
    }
    return true;
  };
  py::dict out = fitColumns(columns, args, source, /*observationStats=*/false, &hooks);
  // Both branches must share a type, hence the py::object around none. The key is set on every
  // returned dict, including one that carries only an input error.
  out["relay_error"] = relay.error.empty() ? py::object(py::none()) : py::str(relay.error);
  return out;
}

}  // namespace

// The Partition constructor and both functions take a RequestArgs, so that class must be
// registered with Python before they are called.
void addDistributedFit(py::module_& module) {
  py::class_<Partition>(module, "Partition")
      .def(py::init<py::list, const cli::RequestArgs&, const std::string&>(),
           py::arg("columns"),
           py::arg("args"),
           py::arg("source"),
           "An engine over one partition's rows, intake done, ready for passes.")
      .def("totals", &Partition::totals, "The partition's intake totals in flat form.")
      .def("run_pass",
           &Partition::runPass,
           py::arg("code"),
           py::arg("broadcast"),
           "Runs pass `code` at the broadcast state; gives (sums, status).");
  module.def("partition_levels",
             &partitionLevels,
             py::arg("columns"),
             py::arg("args"),
             py::arg("source"),
             "The levels of the partition's usable rows that the partitions must share, "
             "[(name, numeric, texts, counts)] (counts: the response's level frequencies), the "
             "number of usable rows and (count, largest, smallest) of the clusters that have "
             "one.");
  module.def("fit_driven",
             &fitDriven,
             py::arg("columns"),
             py::arg("args"),
             py::arg("source"),
             py::arg("totals"),
             py::arg("clusters"),
             py::arg("gather"),
             "Fits `args` with the partitions' totals and clusters (count, largest, smallest), "
             "every pass through gather(code, broadcast, size) -> [(sums, status)] in partition "
             "order.");
}

}  // namespace clustfit::python
