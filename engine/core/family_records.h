// Distribution and link codes, the per-observation evaluation record and the table of family
// operations a fit installs once (family_choice.h) and every worker calls through.
// The operations are plain functions: they allocate nothing, take no locks, never report, and
// give the missing value for out-of-domain inputs; any thread may call them at once.
#pragma once

#include <cstdint>

#include "include/clustfit/options.h"

namespace clustfit::families {

// Response distribution, as FitOptions "distribution" carries it (the CLUSTFIT_DIST_* codes).
enum class DistributionCode : int32_t {
  kNormal = CLUSTFIT_DIST_NORMAL,
  kPoisson = CLUSTFIT_DIST_POISSON,
  kBinary = CLUSTFIT_DIST_BINARY,
  kBinomial = CLUSTFIT_DIST_BINOMIAL,
  kGamma = CLUSTFIT_DIST_GAMMA,
  kInverseGaussian = CLUSTFIT_DIST_INVERSE_GAUSSIAN,
  kNegativeBinomial = CLUSTFIT_DIST_NEGATIVE_BINOMIAL,
  kMultinomial = CLUSTFIT_DIST_MULTINOMIAL,
};

// Link, as FitOptions "link" carries it (the CLUSTFIT_LINK_* codes, where their meaning is
// described).
enum class LinkCode : int32_t {
  kDefault = CLUSTFIT_LINK_DEFAULT,
  kIdentity = CLUSTFIT_LINK_IDENTITY,
  kLogit = CLUSTFIT_LINK_LOGIT,
  kProbit = CLUSTFIT_LINK_PROBIT,
  kLog = CLUSTFIT_LINK_LOG,
  kComplementaryLogLog = CLUSTFIT_LINK_CLOGLOG,
  kLogLog = CLUSTFIT_LINK_LOGLOG,
  kReciprocal = CLUSTFIT_LINK_RECIPROCAL,
  kPowerMinusTwo = CLUSTFIT_LINK_POWER_MINUS_TWO,
  kGeneralizedLogit = CLUSTFIT_LINK_GENERALIZED_LOGIT,
};

// One observation being evaluated; lives on the caller's stack. The caller zero-fills it and
// sets mu, y, scale, invWeight, weight and trials; negLogLik must run first and fills the work
// values the other record operations read (for the negative binomial dNegLogLikDScale also
// fills work5, which d2NegLogLikDScale2 reads).
struct ObsEval {
  double mu;
  double y;          // response; events / trials for events/trials data
  double scale;      // the family's scale parameter (see FamilyOps), 1 when none
  double invWeight;  // 1 / weight
  double weight;
  double work1;
  double work2;
  double work3;
  double work4;
  double work5;
  double trials;  // trials of events/trials data; zero or negative otherwise
};

using RecordOperation = double (*)(ObsEval* obs);
using LinkOperation = double (*)(double x);
// Log-likelihood kernel of (y, mu); k is the negative binomial dispersion, ignored elsewhere.
using LogLikKernelOperation = double (*)(double y, double mu, double k);

// The thirteen operations of a family, in this order. Entries 1 to 8 and 13 come from the
// distribution, 9 to 12 from the link; operations a family does not define are null (the
// scale derivatives of Poisson and the binomial codes, everything for codes without a family).
// The scale parameter is the variance for the normal, the shape (inverse dispersion) for the
// gamma, sigma^2 for the inverse Gaussian and k for the negative binomial.
struct FamilyOps {
  RecordOperation negLogLik;      // -log likelihood without the data-only terms
  RecordOperation pearsonTerm;    // Pearson chi-square term
  RecordOperation devianceTerm;   // deviance term
  RecordOperation dNegLogLikDMu;  // d negLogLik / d mu
  RecordOperation d2NegLogLikDMu2;
  RecordOperation dNegLogLikDScale;  // d negLogLik / d scale (families with a scale only)
  RecordOperation d2NegLogLikDScale2;
  RecordOperation d2NegLogLikDMuDScale;
  LinkOperation linkFn;                // eta = g(mu)
  LinkOperation invLinkFn;             // mu = g^-1(eta)
  LinkOperation dMuDEta;               // d mu / d eta as a function of mu
  LinkOperation d2MuDEta2;             // d2 mu / d eta2 as a function of mu
  LogLikKernelOperation logLikKernel;  // log-likelihood kernel, unweighted
};

// The multinomial record of a response with L >= 3 levels.
struct MultinomialInfo {
  int32_t levelCount;       // L
  bool generalizedLogit;    // logits against the reference level, else cumulative
  int32_t referenceLevel;   // generalized logits only
  int32_t workMatrixOrder;  // L - 1 for a cumulative model (see fillCumulativeWorkMatrix), else 0
};

}  // namespace clustfit::families
