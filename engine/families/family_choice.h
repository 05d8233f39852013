// Choosing a fit's family and link from the requested codes and the response's level count,
// including the switch to a multinomial model for responses of three or more levels. Runs once
// per fit on the fit thread, before any observation is evaluated; reports nothing (no choice is
// refused) and allocates nothing.
#pragma once

#include <cstdint>

#include "engine/core/family_records.h"

namespace clustfit::families {

// What the choice reads from the options and the intake.
struct FamilyRequest {
  int32_t distribution;    // FitOptions "distribution"
  int32_t link;            // FitOptions "link" (0 asks for the default)
  bool fixedScale;         // FitOptions "fixedScale"
  int32_t levelCount;      // response levels L; 0 for a numeric response
  int32_t referenceLevel;  // index of the reference level (generalized logits)
  int32_t designColumns;   // p, intercept included
};

// Outcome of the choice; the fit driver copies it into FitState and ModelSpec.
struct FamilySelection {
  FamilyOps ops;  // the operations installed for the requested distribution and link
  bool hasScale;  // the family has a scale parameter
  DistributionCode distribution;  // possibly turned into binomial or multinomial
  LinkCode link;                  // possibly defaulted, or logit for a cumulative model
  bool canonicalLink;             // the link is the family's canonical one
  int32_t freeScaleCount;         // 1 when the scale is estimated, else 0
  bool multinomial;               // multinomialInfo is valid
  MultinomialInfo multinomialInfo;
  int32_t meanParameterCount;     // p, (L-1) p for generalized logits, L-2+p cumulative
  int32_t initialParameterCount;  // meanParameterCount + freeScaleCount
};

// Resolves the request into *selection. The operations stay those of the requested
// distribution and link even when the level count turns the model into a multinomial, whose
// worker tasks use their own formulas.
void chooseFamily(const FamilyRequest& request, FamilySelection* selection);

// Fills the cumulative model's work matrix of order n = L - 1 (dense, row by row, n*n doubles of
// caller storage): ones on and below the diagonal, zeros above.
void fillCumulativeWorkMatrix(int32_t order, double* matrix);

// True when the requested link code is usable with the distribution and level count: 0 (the
// default), 1 to 8, and 10 only for a multinomial model (requested, or reached through L >= 3).
// Option validation uses it together with distributionHasFamily, since the choice itself
// accepts any code and leaves the operations of unknown codes null.
bool linkCodeUsable(int32_t link, int32_t distribution, int32_t levelCount);

}  // namespace clustfit::families
