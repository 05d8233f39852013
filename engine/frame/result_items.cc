// Result items. References are handed out as 8-byte addresses; table items are 8-byte
// handles of tables in the instance's table object.
#include "engine/frame/result_items.h"

#include <cstring>

#include "engine/estimation/estimates_view.h"
#include "engine/estimation/score_tests.h"
#include "engine/frame/table_items.h"
#include "engine/tables/class_levels.h"
#include "engine/tables/gee_parameter_tables.h"
#include "engine/tables/miss_model_table.h"
#include "engine/tables/nobs.h"
#include "engine/tables/parameter_table.h"
#include "engine/tables/parm_info.h"
#include "engine/tables/response_profile.h"

namespace clustfit::frame {
namespace {

// Copies bytes instead of storing through a typed pointer, so `out` needs no particular alignment.
// The type chosen for T decides how many bytes are written and must agree with resultItemSize:
// int32_t for a 4-byte item, int64_t or an address for an 8-byte one. The result is always true,
// so a case can return it directly.
template <typename T>
bool put(void* out, T value) {
  std::memcpy(out, &value, sizeof value);
  return true;
}

// Writes the address itself, not what it points to. A null reference gives false, which
// queryResult turns into CLUSTFIT_HOST_NO_VALUE, so the host does not receive a null address as if
// it were a result.
bool putReference(void* out, const void* reference) {
  if (reference == nullptr) return false;
  return put(out, reference);
}

}  // namespace

// queryResult allocates its buffer from this size before it calls resultItemValue, so the two
// switches must stay in step: a case there that writes more than the size given here would run
// past the buffer. A nonzero size only says that the code is known; the value may still be absent
// when it is asked for.
uint64_t resultItemSize(const core::FitState* state, uint32_t code) {
  switch (code) {
    case CLUSTFIT_RESULT_SCORE_DF:
    case CLUSTFIT_RESULT_SCORE_P:
    case CLUSTFIT_RESULT_SCORE_CHISQ:
      // One 8-byte number per effect, so 3 effects give 24 bytes. With no effects the size is 0,
      // and queryResult then reports no value without calling resultItemValue.
      return 8 * static_cast<uint64_t>(estimation::scoreTestEffectCount(state));
    case CLUSTFIT_RESULT_WORST_SEVERITY:
      return 4;
    case CLUSTFIT_RESULT_JOURNAL:
    case CLUSTFIT_RESULT_OBSERVATIONS_READ:
    case CLUSTFIT_RESULT_RESERVED_COUNTER:
    case CLUSTFIT_RESULT_MODEL_INFO:
    case CLUSTFIT_RESULT_CLASS_LEVELS:
    case CLUSTFIT_RESULT_PATTERN_TREE:
    case CLUSTFIT_RESULT_PARM_INFO:
    case CLUSTFIT_RESULT_NOBS:
    case CLUSTFIT_RESULT_RESPONSE_PROFILE:
    case CLUSTFIT_RESULT_EMPIRICAL_ESTIMATES:
    case CLUSTFIT_RESULT_MODEL_ESTIMATES:
    case CLUSTFIT_RESULT_MISS_MODEL_ESTIMATES:
    case CLUSTFIT_RESULT_WORKING_CORRELATION:
    case CLUSTFIT_RESULT_MODEL_SPEC:
    case CLUSTFIT_RESULT_REPEATED_MODEL:
    case CLUSTFIT_RESULT_CORR_TYPE:
    case CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE:
    case CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE_2:
    case CLUSTFIT_RESULT_MODEL_COVARIANCE:
    case CLUSTFIT_RESULT_MODEL_COVARIANCE_2:
    case CLUSTFIT_RESULT_DATA_SUMMARY:
    case CLUSTFIT_RESULT_ESTIMATES:
    case CLUSTFIT_RESULT_OPTIONS:
    case CLUSTFIT_RESULT_OPTIONS_2:
      return 8;
    default:
      return 0;
  }
}

// Plain items are read from the state. Most table items first run their builder, so asking for one
// changes the table object, and then look the table up by name.
bool resultItemValue(core::FitState* state, uint32_t code, void* out) {
  switch (code) {
    case CLUSTFIT_RESULT_JOURNAL:
      return putReference(out, state->journal);
    case CLUSTFIT_RESULT_WORST_SEVERITY:
      return put<int32_t>(out, state->worstSeverity);
    case CLUSTFIT_RESULT_OBSERVATIONS_READ:
      return put<int64_t>(out, state->intake.totals.observationsRead);
    case CLUSTFIT_RESULT_RESERVED_COUNTER:
      // This item is a constant zero and has a value whatever the state of the run.
      return put<int64_t>(out, 0);
    case CLUSTFIT_RESULT_PATTERN_TREE:
      return putReference(out, state->intake.patternTree);
    case CLUSTFIT_RESULT_MODEL_INFO:
      // No builder runs for this item: it has a value only if a table of this name is already in
      // the table object.
      return putReference(out, findTable(state, u"ModelInfo"));
    case CLUSTFIT_RESULT_CLASS_LEVELS:
      // The lookup runs only after the builder succeeded, so a failed build does not hand out a
      // table of the same name left from an earlier request. The name must be the one the builder
      // gives its table; the other built items follow the same pattern.
      return tables::buildClassLevels(state).isOk() &&
             putReference(out, findTable(state, u"ClassLevels"));
    case CLUSTFIT_RESULT_PARM_INFO:
      return tables::buildParmInfo(state).isOk() &&
             putReference(out, findTable(state, u"ParmInfo"));
    case CLUSTFIT_RESULT_NOBS:
      return tables::buildNObs(state).isOk() && putReference(out, findTable(state, u"NObs"));
    case CLUSTFIT_RESULT_RESPONSE_PROFILE:
      return tables::buildResponseProfile(state).isOk() &&
             putReference(out, findTable(state, u"ResponseProfile"));
    // This item and the model-based estimates share one builder; the table argument selects which
    // is built, and the name looked up must belong to the same one.
    case CLUSTFIT_RESULT_EMPIRICAL_ESTIMATES:
      return tables::buildGeeParameterTable(state, tables::kEmpiricalEstimatesTable).isOk() &&
             putReference(out, findTable(state, u"GEEEmpPEst"));
    case CLUSTFIT_RESULT_MODEL_ESTIMATES:
      return tables::buildGeeParameterTable(state, tables::kModelEstimatesTable).isOk() &&
             putReference(out, findTable(state, u"GEEModPEst"));
    case CLUSTFIT_RESULT_MISS_MODEL_ESTIMATES:
      return tables::buildMissModelTable(state).isOk() &&
             putReference(out, findTable(state, u"MissModelPEst"));
    case CLUSTFIT_RESULT_WORKING_CORRELATION:
      return putReference(out, estimation::estimatesView(state, 0)->gee.workingCorrelation);
    // Both codes give the address of the same matrix, as do the two model covariance codes below.
    // The host receives a pointer into the estimates and not a copy.
    case CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE:
    case CLUSTFIT_RESULT_EMPIRICAL_COVARIANCE_2:
      return putReference(out, estimation::estimatesView(state, 0)->gee.empiricalCovariance);
    case CLUSTFIT_RESULT_MODEL_COVARIANCE:
    case CLUSTFIT_RESULT_MODEL_COVARIANCE_2:
      return putReference(out, estimation::estimatesView(state, 0)->gee.modelCovariance);
    case CLUSTFIT_RESULT_MODEL_SPEC:
      return putReference(out, estimation::modelSpecRecord(state, 0));
    case CLUSTFIT_RESULT_ESTIMATES:
      return putReference(out, estimation::estimatesView(state, 0));
    case CLUSTFIT_RESULT_REPEATED_MODEL:
      return putReference(out, state->repeatedModel);
    case CLUSTFIT_RESULT_CORR_TYPE:
      // The host gets the address of the field inside the instance's options, not the correlation
      // type itself, and has to read through it.
      return putReference(out, &state->options->corrType);
    case CLUSTFIT_RESULT_DATA_SUMMARY:
      return putReference(out, state->dataSummary);
    case CLUSTFIT_RESULT_OPTIONS:
    case CLUSTFIT_RESULT_OPTIONS_2:
      return putReference(out, state->options);
    case CLUSTFIT_RESULT_SCORE_DF:
    case CLUSTFIT_RESULT_SCORE_P:
    case CLUSTFIT_RESULT_SCORE_CHISQ: {
      // Only the workspace's own setup gives these a value; its arrays have E entries.
      const double* results = estimation::scoreTestResults(state, code);
      if (results == nullptr) return false;
      // Unlike the reference items, the numbers themselves are copied here. The byte count uses
      // the same expression as resultItemSize, so it fits the buffer as long as the effect count
      // does not change between the two calls.
      std::memcpy(out, results, 8 * static_cast<size_t>(estimation::scoreTestEffectCount(state)));
      return true;
    }
    default:
      // Items whose producers have not run (or do not exist in this build) have no value.
      return false;
  }
}

}  // namespace clustfit::frame
