// The entry-point table. Every routine runs inside the exception guard.
#include "engine/frame/entry_points.h"

#include "engine/estimation/fit_driver.h"
#include "engine/estimation/observation_statistics.h"
#include "engine/estimation/score_tests.h"
#include "engine/frame/emit_weights.h"
#include "engine/frame/guard.h"
#include "engine/frame/instance.h"
#include "engine/frame/query_result.h"
#include "engine/intake/pair_rows.h"
#include "engine/intake/read_observations.h"

namespace clustfit::frame {
namespace {

// Ends the life of the instance itself: the record and its entry-point table both lie in the
// instance pool, which destroyInstance releases last. The host must not use either pointer
// afterwards.
int32_t destroyEntry(EngineInstance* instance) {
  return guardStatus([&] { return destroyInstance(instance); });
}

int32_t resetEntry(EngineInstance* instance) {
  return guardStatus([&] { return resetInstance(instance); });
}

// Takes the instance itself, as the destroy, reset and weight routines do; the intake and
// estimation routines are given its FitState instead.
int32_t queryEntry(EngineInstance* instance, uint32_t code, void* buffer, uint64_t* size) {
  return guardStatus([&] { return queryResult(instance, code, buffer, size); });
}

// fitStateOf is called inside the lambda, so the guard covers it as well as the routine:
// std::bad_alloc comes back as CLUSTFIT_HOST_NO_MEMORY, any other exception as
// CLUSTFIT_HOST_INVALID.
int32_t readObservationsEntry(EngineInstance* instance) {
  return guardStatus([&] { return intake::readObservations(fitStateOf(instance)); });
}

int32_t addPairRowEntry(EngineInstance* instance, const double* row, int32_t count) {
  return guardStatus([&] { return intake::addPairRow(fitStateOf(instance), row, count); });
}

int32_t endPairRowsEntry(EngineInstance* instance) {
  return guardStatus([&] { return intake::endPairRows(fitStateOf(instance)); });
}

int32_t orderPairRowsEntry(EngineInstance* instance) {
  return guardStatus([&] { return intake::orderPairRows(fitStateOf(instance)); });
}

int32_t sortUserPairMatrixEntry(EngineInstance* instance) {
  return guardStatus([&] { return intake::sortUserPairMatrix(fitStateOf(instance)); });
}

int32_t fitModelEntry(EngineInstance* instance) {
  return guardStatus([&] { return estimation::fitModel(fitStateOf(instance)); });
}

int32_t emitWeightsEntry(EngineInstance* instance) {
  return guardStatus([&] { return emitWeights(instance); });
}

// Both untyped pointers are cast without a check, so the host must pass an ObservationStatHost and
// an ObservationStatRecord, in that order.
int32_t observationStatisticsEntry(EngineInstance* instance, void* hostObject, void* record) {
  return guardStatus([&] {
    return estimation::observationStatistics(fitStateOf(instance),
                                             static_cast<ObservationStatHost*>(hostObject),
                                             static_cast<ObservationStatRecord*>(record));
  });
}

// Capturing by reference is enough here, because guardStatus runs the lambda before these
// parameters go out of scope.
int32_t scoreRequestEntry(EngineInstance* instance,
                          const double* values,
                          int32_t count,
                          int32_t index) {
  return guardStatus(
      [&] { return estimation::scoreRequest(fitStateOf(instance), values, count, index); });
}

}  // namespace

// Slots without an assignment here are left untouched. They read as null because createInstance
// allocates the table zero-filled; a table from another source would have to be cleared first.
void fillEntryPoints(EntryPointTable* table) {
  table->destroyInstance = &destroyEntry;
  table->resetInstance = &resetEntry;
  table->queryResult = &queryEntry;
  table->readObservations = &readObservationsEntry;
  table->addPairRow = &addPairRowEntry;
  table->endPairRows = &endPairRowsEntry;
  table->orderPairRows = &orderPairRowsEntry;
  table->fitModel = &fitModelEntry;
  table->sortUserPairMatrix = &sortUserPairMatrixEntry;
  table->emitWeights = &emitWeightsEntry;
  table->observationStatistics = &observationStatisticsEntry;
  table->scoreRequest = &scoreRequestEntry;
}

}  // namespace clustfit::frame
