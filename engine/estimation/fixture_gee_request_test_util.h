// Test-only: the GEE request of a reference fixture case, as the in-process fit runner takes it.
#pragma once

#include "engine/estimation/fixture_cases_test_util.h"
#include "engine/estimation/gee_fit_test_util.h"

namespace clustfit::estimation::testing {

// The convergence limit, iteration limit, fixed scale, starting values and sandwich keep the
// GeeRequest defaults, so a case runs to 1e-10 in at most 200 iterations.
inline GeeRequest geeRequestFor(const FixtureCase& c) {
  GeeRequest r;
  r.data.path = fixturePath(c.data);
  r.data.response = c.response;
  r.data.trials = c.trials;
  r.data.classVariables = c.classVariables;
  r.data.effects = c.effects;
  r.data.intercept = c.intercept;
  r.data.distribution = distributionCodeOf(c.distribution);
  // Code 2 is binary in distributionCodeOf. Such a case is a class response only when it names no
  // trials variable, so classResponse and eventsTrials are never both set.
  r.data.classResponse = r.data.distribution == 2 && c.trials.empty();
  r.data.eventLevel = c.eventLevel;
  r.data.subject = c.subject;
  r.data.within = c.within;
  r.data.weight = c.weight;
  r.data.frequency = c.frequency;
  r.data.offset = c.offset;
  r.distribution = r.data.distribution;
  r.link = linkCodeOf(c.link);
  r.corrType = c.corrType;
  r.corrParam = c.corrParam;
  r.fixedMatrix = c.fixedMatrix;
  r.eventsTrials = !c.trials.empty();
  return r;
}

}  // namespace clustfit::estimation::testing
