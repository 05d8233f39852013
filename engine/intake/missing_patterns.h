// Missing-data patterns and missingness bookkeeping of the subject walk: each subject's pattern
// of present responses is filed in the pattern tree, and with a missingness model the rows get
// risk flags and previous responses while the subjects are held to monotone dropout. Absent
// positions of a subject read 0 (the candidate is cleared per subject), and with a missingness
// model every subject, the first of the walk included, must start at position 0.
#pragma once

#include <cstdint>

#include "engine/core/fit_state.h"
#include "engine/core/intake_state.h"

namespace clustfit::intake {

// Rule violations noted during the walk, reported in this order.
struct MissingViolations {
  bool nonMonotone;        // N: CLUSTMSG_ERROR_NONMONOTONE_MISSING
  bool badData;            // B: CLUSTMSG_BADDATA
  bool missCovariate;      // M: CLUSTMSG_ERROR_MISSING_XMISS_MISSMODEL
  bool responseCovariate;  // R: CLUSTMSG_ERROR_MISSING_XMISS_MAINMODEL
};

// Working values of the subject being walked.
struct SubjectTally {
  int32_t countedRows;            // c: rows that count for the cluster
  int32_t completeCovariateRows;  // rows whose response-model StatusWord lacks 0x20
  int32_t missedVisits;
  int32_t firstMissedPosition;  // maxClusterSize until the first missed visit
};

struct MissingnessWalk {
  SubjectTally subject;
  MissingViolations noted;
};

// Before the walk: prevResponses (with missModel and missPrevY; CLUSTMSG_NOMEMORY and -1 on
// failure) and the pattern tree with its first candidate node (on failure the tree text,
// CLUSTMSG_NOMEMORY and 2). Needs corrDim set. Gives 0 on success.
int32_t prepareMissingness(core::FitState* state, MissingnessWalk* walk);

// Enters the row at `position` into the candidate pattern: 1 when `responseStatus` lacks
// bit 0x4, else 0. Positions outside 0 .. corrDim - 1 are not entered.
void setPatternEntry(core::FitState* state, int32_t position, uint32_t responseStatus);

// Files the candidate pattern under `subjectKey` (the subject it describes), takes a new
// candidate when the pattern was new, and clears the candidate for the next subject. Gives 0,
// or 2 after CLUSTMSG_NOMEMORY when a node or link block cannot be allocated.
int32_t filePattern(core::FitState* state, int64_t subjectKey);

// Starts a new subject whose first row is at `firstPosition`; with missModel a first row at
// any position but 0 notes N.
void startSubject(const core::FitState* state, MissingnessWalk* walk, int32_t firstPosition);

// First row check of the missingness model, before the subject handling: risk flag of the first
// visits.
void riskRowStep(const core::FitState* state, MissingnessWalk* walk, double* row, int32_t position);

// Second row check of the missingness model, after the subject handling: monotone dropout and
// covariates.
void monotoneRowStep(const core::FitState* state,
                     MissingnessWalk* walk,
                     double* row,
                     int32_t position,
                     const ObservationLink& link);

// Previous responses of the missingness model (missPrevY): keeps the row's response and writes the
// previous missPrevYCount responses (positions p - 1, p - 2, ...) into the row's colPrevY cells.
void previousResponseStep(core::FitState* state, double* row, int32_t position);

// The checks of a subject being closed (missModel): N for a short cluster without a missed
// visit, B under observation-level weighting when some row lacks a covariate.
void checkClosedSubject(const core::FitState* state, MissingnessWalk* walk);

// Reports every noted violation at severity 4 (N, B, M, R) and gives -1; 0 when none.
int32_t reportViolations(core::FitState* state, const MissingViolations& noted);

}  // namespace clustfit::intake
