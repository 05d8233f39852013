// The parameter estimate tables "GEEEmpPEst", "GEEModPEst" and "MissModelPEst": one row per
// level combination of each effect with the estimate, its standard error, the Wald limits at
// level 1 - alpha and the Z test. The builder reads a plain input record so that it does not
// depend on where the estimates and covariance are kept.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/status.h"
#include "include/clustfit/data_provider.h"

namespace clustfit::tables {

// Table kinds; the values are the result item codes that build them.
inline constexpr int32_t kEmpiricalEstimatesTable = 15;  // "GEEEmpPEst"
inline constexpr int32_t kModelEstimatesTable = 16;      // "GEEModPEst"
inline constexpr int32_t kMissModelEstimatesTable = 17;  // "MissModelPEst"

// What one parameter table is built from. Nothing is owned; everything must stay valid for the
// call.
struct ParameterTableInput {
  int32_t kind;                // kEmpiricalEstimatesTable, kModelEstimatesTable or kMiss...
  const CfModelObject* model;  // effects in model order; level texts come through the provider
  // One byte per design column in row order: '0' for an aliased parameter, anything else for
  // an estimated one. Positions past activeLength count as estimated.
  const char* parameterActive;
  int32_t activeLength;
  // The estimated (not aliased) parameters in order, and their covariance: a packed symmetric
  // matrix over them (lower triangle by rows; the variance of parameter j at j(j+3)/2).
  const double* estimates;
  int32_t estimateCount;
  const double* covariance;
  double alpha;  // limits at level 1 - alpha
  // The response model's DistributionCode and LinkCode and its level count: a cumulative
  // multinomial model (10 with a link other than 10, more than one level) shows its first
  // effect as levels - 1 "Intercept<n>" rows; a generalized logit model (10, 10) shows the
  // effects once per level other than referenceLevel, in level order, with the level's text
  // (from `response`) in a column "Response", the estimates in that order.
  int32_t distribution;
  int32_t link;
  int32_t responseLevels;
  const CfVariableObject* response;
  int32_t referenceLevel;
  // MissModelPEst with previous responses: prevYCount rows after the effects, named by the
  // response's name (UTF-8) and the lag 1, 2, ...; 0 for none.
  int32_t prevYCount;
  const char* responseName;
  int64_t responseNameLength;
};

// Builds the table of `input.kind` in the instance's table object, reading level texts through
// the data provider's classVariableObject. Gives 0, or -1 when the table or a column cannot be
// created, the kind is unknown, or the rows need more estimates than given (no table is left
// then). Fit thread only.
core::Status buildParameterTable(core::FitState* state, const ParameterTableInput& input);

}  // namespace clustfit::tables
