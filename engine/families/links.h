// Link operations (g, its inverse, and d mu/d eta and d2 mu/d eta2 written as functions of mu)
// and the guarded exponential and logarithm they share. Out-of-domain arguments give the
// missing value; unguarded ones (the log link at mu <= 0) give the plain floating-point result.
#pragma once

#include "engine/core/family_records.h"

namespace clustfit::families {

// e^t; the missing value when t > 709.782712893384 (just below the overflow trap of expFn),
// 0 when t < -708.3964185.
double clampedExp(double t);

// ln(x) for x > 1e-8; below, its tangent line at 1e-8, so that 0 < x stays finite.
double extendedLog(double x);

// Standard normal density phi(z); missing when the exponential is.
double normalDensity(double z);

// Installs linkFn, invLinkFn, dMuDEta and d2MuDEta2 of `link` into *ops. Returns false, with
// the four left null, for codes without operations (kDefault, kGeneralizedLogit, 9, > 10).
bool installLinkOps(LinkCode link, FamilyOps* ops);

}  // namespace clustfit::families
