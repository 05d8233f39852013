// The texts of the pair design's components follow the component numbering of the engine's pair
// designs: position pairs by rank in row order, group pairs after the same-group components.
#include "cli/log_odds_ratio_table.h"

#include <cmath>
#include <limits>

#include "cli/host_tables.h"
#include "hostkernel/utf_convert.h"
#include "include/clustfit/status.h"

namespace clustfit::cli {
namespace {

std::string levelText(const std::vector<std::string>& levels, int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < levels.size()) {
    return levels[static_cast<size_t>(index)];
  }
  return std::to_string(index + 1);
}

// Acklam's rational approximation of the lower normal quantile (relative error below 1.2e-9),
// refined by one Halley step on erfc, which brings it to full double precision.
double normalQuantile(double p) {
  static constexpr double a[] = {-3.969683028665376e+01,
                                 2.209460984245205e+02,
                                 -2.759285104469687e+02,
                                 1.383577518672690e+02,
                                 -3.066479806614716e+01,
                                 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01,
                                 1.615858368580409e+02,
                                 -1.556989798598866e+02,
                                 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03,
                                 -3.223964580411365e-01,
                                 -2.400758277161838e+00,
                                 -2.549732539343734e+00,
                                 4.374664141464968e+00,
                                 2.938163982698783e+00};
  static constexpr double d[] = {
      7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  double x = 0.0;
  if (p < kLow) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 1.0 - kLow) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  const double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
  const double u = e * std::sqrt(2.0 * M_PI) * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

}  // namespace

double normalLimitFactor(double alpha) { return normalQuantile(1.0 - alpha / 2.0); }

std::vector<std::string> logOddsRatioPairTexts(const LogOddsRatioRequest& request,
                                               const std::vector<std::string>& groupLevels,
                                               const std::vector<std::string>& positions,
                                               int32_t q) {
  std::vector<std::string> texts(static_cast<size_t>(std::max(q, 0)));
  const std::string& var = request.variable;
  const auto put = [&](int32_t at, std::string text) {
    if (at >= 0 && at < q) texts[static_cast<size_t>(at)] = std::move(text);
  };
  switch (request.kind) {
    case LogOddsRatioKind::kCommon:
      put(0, "all pairs");
      break;
    case LogOddsRatioKind::kSameGroup:
      put(0, "same " + var);
      put(1, "different " + var);
      break;
    case LogOddsRatioKind::kGroupPairs: {
      const auto levels = static_cast<int32_t>(groupLevels.size());
      for (int32_t g = 0; g < levels; ++g) {
        const std::string a = levelText(groupLevels, g);
        put(g, var + " " + a + " with " + a);
        for (int32_t h = g + 1; h < levels; ++h) {
          put(h + (g + 1) * (levels - 1) - g * (g + 1) / 2,
              var + " " + a + " with " + levelText(groupLevels, h));
        }
      }
      break;
    }
    case LogOddsRatioKind::kPositionPairs: {
      const auto d = static_cast<int32_t>(positions.size());
      int32_t at = 0;
      for (int32_t a = 0; a < d; ++a) {
        for (int32_t b = a + 1; b < d; ++b) {
          put(at++,
              "positions " + positions[static_cast<size_t>(a)] + " and " +
                  positions[static_cast<size_t>(b)]);
        }
      }
      break;
    }
    case LogOddsRatioKind::kClusterGroup:
      for (int32_t g = 0; g < q; ++g) put(g, var + " = " + levelText(groupLevels, g));
      break;
    case LogOddsRatioKind::kUserPairs:
    case LogOddsRatioKind::kClusterPairs:
      // The user's design columns name what each ratio covers.
      for (int32_t l = 0; l < q && l < request.designColumns(); ++l) {
        put(l, "design column " + request.design.designNames[static_cast<size_t>(l)]);
      }
      break;
    default:
      break;
  }
  return texts;
}

CfTable* writeLogOddsRatioTable(CfTableObject* object,
                                const CfGeeResults& gee,
                                const std::vector<std::string>& pairTexts,
                                double alpha) {
  const int32_t q = gee.logOddsRatioCount;
  if (q <= 0 || gee.logOddsRatios == nullptr) return nullptr;
  int32_t width = 5;
  for (const std::string& text : pairTexts) {
    width = std::max(width, static_cast<int32_t>(std::min<size_t>(text.size(), 1 << 20)));
  }
  const std::string level = std::to_string(static_cast<int>(std::lround(100 * (1 - alpha))));
  std::vector<CfColumn*> columns;
  CfTable* table =
      newHostTable(object,
                   u"LogOddsRatios",
                   "Log Odds Ratio Parameter Estimates",
                   {{u"Parm", "Parameter", CLUSTFIT_COLUMN_TEXT, 8},
                    {u"Pairs", "Pairs", CLUSTFIT_COLUMN_TEXT, width},
                    {u"Estimate", "Estimate", CLUSTFIT_COLUMN_DOUBLE, 8},
                    {u"StdErr", "Standard Error", CLUSTFIT_COLUMN_DOUBLE, 8},
                    {u"LowerCL", level + "% Lower Confidence Limit", CLUSTFIT_COLUMN_DOUBLE, 8},
                    {u"UpperCL", level + "% Upper Confidence Limit", CLUSTFIT_COLUMN_DOUBLE, 8},
                    {u"Z", "Z", CLUSTFIT_COLUMN_DOUBLE, 8},
                    {u"ProbZ", "Pr > |Z|", CLUSTFIT_COLUMN_DOUBLE, 8}},
                   &columns);
  if (table == nullptr) return nullptr;
  const double factor = normalLimitFactor(alpha);
  const auto setNumber = [&](int32_t column, double value) {
    columns[static_cast<size_t>(column)]->setNumber(columns[static_cast<size_t>(column)],
                                                    std::isfinite(value) ? &value : nullptr,
                                                    CLUSTFIT_NUMBER_DOUBLE);
  };
  const auto setText = [&](int32_t column, const std::string& text) {
    CfColumn* c = columns[static_cast<size_t>(column)];
    c->setNarrowText(c, text.data(), static_cast<int64_t>(text.size()));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int32_t l = 0; l < q; ++l) {
    const double estimate = gee.logOddsRatios[l];
    const double se =
        gee.logOddsRatioStandardErrors != nullptr ? gee.logOddsRatioStandardErrors[l] : nan;
    const bool usable = std::isfinite(se) && se > 0.0;
    setText(0, "Alpha" + std::to_string(l + 1));
    setText(1, static_cast<size_t>(l) < pairTexts.size() ? pairTexts[static_cast<size_t>(l)] : "");
    setNumber(2, estimate);
    setNumber(3, se);
    setNumber(4, usable ? estimate - factor * se : nan);
    setNumber(5, usable ? estimate + factor * se : nan);
    const double z = usable ? estimate / se : nan;
    setNumber(6, z);
    setNumber(7, usable ? std::erfc(std::fabs(z) / std::sqrt(2.0)) : nan);
    table->commitRow(table);
  }
  return table;
}

}  // namespace clustfit::cli
