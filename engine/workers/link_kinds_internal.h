// The link operations of a row pass chosen once per pass instead of through the FamilyOps
// pointers on every row: the identity, log and logit links inline, with exactly the arithmetic
// the installed operations perform (links.cc; a test checks them bit for bit), and every other
// link through the installed pointers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/core/family_records.h"
#include "engine/core/model_records.h"
#include "engine/families/special_functions.h"
#include "include/clustfit/status.h"

namespace clustfit::workers {

enum class LinkKind : int32_t { kInstalled, kIdentity, kLog, kLogit };

// The thresholds of the guarded exponential the log and logit inverses use.
inline constexpr double kLinkExpLimit = 709.782712893384;
inline constexpr double kLinkExpUnderflow = -708.3964185;

template <LinkKind Kind>
struct Link {
  static double inverse(const families::FamilyOps& ops, double eta) { return ops.invLinkFn(eta); }
  static double dMuDEta(const families::FamilyOps& ops, double mu) { return ops.dMuDEta(mu); }
  static double d2MuDEta2(const families::FamilyOps& ops, double mu) { return ops.d2MuDEta2(mu); }
};

template <>
struct Link<LinkKind::kIdentity> {
  static double inverse(const families::FamilyOps&, double eta) { return eta; }
  static double dMuDEta(const families::FamilyOps&, double) { return 1.0; }
  static double d2MuDEta2(const families::FamilyOps&, double) { return 0.0; }
};

template <>
struct Link<LinkKind::kLog> {
  static double inverse(const families::FamilyOps&, double eta) {
    if (eta > kLinkExpLimit) return missingValue();
    if (eta < kLinkExpUnderflow) return 0.0;
    return families::expFn(eta);
  }
  static double dMuDEta(const families::FamilyOps&, double mu) { return mu; }
  static double d2MuDEta2(const families::FamilyOps&, double mu) { return mu; }
};

template <>
struct Link<LinkKind::kLogit> {
  static double inverse(const families::FamilyOps&, double eta) {
    if (eta > 0.0) {
      if (-eta < kLinkExpUnderflow) return 1.0;
      const double e = families::expFn(-eta);
      return 1.0 / (1.0 + e);
    }
    if (eta < kLinkExpUnderflow) return 0.0;
    const double e = families::expFn(eta);
    return e / (1.0 + e);
  }
  static double dMuDEta(const families::FamilyOps&, double mu) { return mu * (1.0 - mu); }
  static double d2MuDEta2(const families::FamilyOps&, double mu) {
    return mu * (1.0 - mu) * (1.0 - 2.0 * mu);
  }
};

// The kind that serves `spec`: an inline one for its link when it has one, else kInstalled.
inline LinkKind linkKindOf(const estimation::ModelSpec& spec) {
  if (spec.multinomial) return LinkKind::kInstalled;
  switch (spec.link) {
    case families::LinkCode::kIdentity:
      return LinkKind::kIdentity;
    case families::LinkCode::kLog:
      return LinkKind::kLog;
    case families::LinkCode::kLogit:
      return LinkKind::kLogit;
    default:
      return LinkKind::kInstalled;
  }
}

// Calls run(std::integral_constant<LinkKind, K>{}) for the kind K of `spec` and gives its
// result, so that the row loop inside run is compiled once per kind.
template <typename Run>
int32_t withLinkKind(const estimation::ModelSpec& spec, Run&& run) {
  switch (linkKindOf(spec)) {
    case LinkKind::kIdentity:
      return run(std::integral_constant<LinkKind, LinkKind::kIdentity>{});
    case LinkKind::kLog:
      return run(std::integral_constant<LinkKind, LinkKind::kLog>{});
    case LinkKind::kLogit:
      return run(std::integral_constant<LinkKind, LinkKind::kLogit>{});
    default:
      return run(std::integral_constant<LinkKind, LinkKind::kInstalled>{});
  }
}

}  // namespace clustfit::workers
