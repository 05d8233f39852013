// Reference cases of the shared fixtures, read from tests/data/fixtures/cases.json (the CSV
// data beside it): each case's request, its maximum-likelihood initial model, and with a subject
// its GEE fit, without one the model-based standard errors of the Pearson dispersion. The file
// is read once, when the test binary starts; a file that cannot be read stops the binary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "include/clustfit/options.h"

#ifndef CLUSTFIT_FIXTURES_DIR
#error "CLUSTFIT_FIXTURES_DIR must name the fixtures folder (tests/fixture_data.cmake)"
#endif

namespace clustfit::estimation::testing {

inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct ExpectedParameter {
  double estimate;
  double standardError;
  bool aliased;
};

struct ExpectedStatistics {
  double minus2LogLikelihood;
  double aic;
  double aicc;
  double bic;
  double deviance;
  double pearsonChiSquare;
};

// The maximum-likelihood fit under independence (observed-information standard errors).
struct ExpectedInitialModel {
  std::vector<ExpectedParameter> parameters;     // design order
  double scale = kNone;                          // kNone without a scale parameter
  std::optional<ExpectedStatistics> statistics;  // the cases without a subject
};

struct GeeExpectedParameter {
  double estimate;
  double seEmpirical;
  double seModel;
  bool aliased;
};

// The GEE fit of a case with a subject.
struct ExpectedGee {
  std::vector<GeeExpectedParameter> parameters;  // design order
  double scale = 0.0;
  int32_t dimension = 0;
  std::vector<double> workingCorrelation;  // dimension x dimension by rows
  double qic = 0.0;
  double qicu = 0.0;
  int32_t clusters = 0;
  int32_t maxClusterSize = 0;
  int32_t minClusterSize = 0;
};

// A case without a subject: estimates and model-based standard errors from phi H^-1 over the
// design columns (aliased columns 0), with phi = Pearson chi-square / (N - p).
struct ExpectedPearsonGlm {
  std::vector<std::pair<double, double>> parameters;  // estimate, model-based standard error
  double phi = 0.0;
};

// A request and its references. Optional names are empty when the case has none.
struct FixtureCase {
  std::string id;
  std::string data;      // file name in the fixtures folder
  std::string response;  // the events variable of an events/trials response
  std::string trials;
  std::vector<std::string> classVariables;
  std::vector<std::string> effects;  // "a*b" is the interaction of a and b
  bool intercept = true;
  std::string distribution;  // "normal", "poisson", "binary", ... as the fixtures name them
  std::string link;          // "identity", "logit", ..., "power-2"
  std::string subject;
  std::string within;
  int32_t corrType = CLUSTFIT_CORR_INDEPENDENT;
  int32_t corrParam = 0;            // m of m-dependence, 1 for AR(1)
  std::vector<double> fixedMatrix;  // d x d by rows, fixed structure only
  std::string weight;
  std::string frequency;
  std::string offset;
  std::string eventLevel;
  int64_t observationsUsed = 0;
  ExpectedInitialModel initialModel;
  std::optional<ExpectedGee> gee;                // the cases with a subject
  std::optional<ExpectedPearsonGlm> pearsonGlm;  // the cases without one
};

// A file of the fixtures folder.
inline std::string fixturePath(const std::string& file) {
  return (std::filesystem::path(CLUSTFIT_FIXTURES_DIR) / file).string();
}

namespace fixture_json {

using json = nlohmann::json;

[[noreturn]] inline void stop(const std::string& why) {
  std::fprintf(stderr, "fixture cases: %s\n", why.c_str());
  std::abort();
}

inline bool given(const json& object, const char* key) {
  return object.contains(key) && !object.at(key).is_null();
}

inline std::string name(const json& object, const char* key) {
  return given(object, key) ? object.at(key).get<std::string>() : std::string();
}

// "exch", "unstr", "ar1", "fixed", "ind" or "mdep:m".
inline void readCorrelation(const json& c, FixtureCase* out) {
  const std::string corr = name(c, "corr");
  if (corr.empty() || corr == "ind") {
    out->corrType = CLUSTFIT_CORR_INDEPENDENT;
  } else if (corr == "exch") {
    out->corrType = CLUSTFIT_CORR_EXCHANGEABLE;
  } else if (corr == "unstr") {
    out->corrType = CLUSTFIT_CORR_UNSTRUCTURED;
  } else if (corr == "ar1") {
    out->corrType = CLUSTFIT_CORR_AR1;
    out->corrParam = 1;  // one lag, as the host passes AR(1)
  } else if (corr == "fixed") {
    out->corrType = CLUSTFIT_CORR_FIXED;
    for (const json& row : c.at("fixed_matrix")) {
      for (const json& value : row) out->fixedMatrix.push_back(value.get<double>());
    }
  } else if (corr.rfind("mdep:", 0) == 0) {
    out->corrType = CLUSTFIT_CORR_MDEP;
    out->corrParam = std::stoi(corr.substr(5));
  } else {
    stop("case " + out->id + ": unknown working correlation \"" + corr + "\"");
  }
}

// The references give an aliased column the estimate 0 with standard error 0.
inline ExpectedInitialModel readInitialModel(const json& model) {
  ExpectedInitialModel out;
  for (const json& p : model.at("parameters")) {
    const double estimate = p.at("estimate").get<double>();
    const double error = p.at("se_ml_observed_information").get<double>();
    out.parameters.push_back({estimate, error, estimate == 0.0 && error == 0.0});
  }
  if (given(model, "scale_ml")) out.scale = model.at("scale_ml").get<double>();
  if (given(model, "fit_statistics")) {
    const json& s = model.at("fit_statistics");
    out.statistics = ExpectedStatistics{s.at("minus2loglik").get<double>(),
                                        s.at("aic").get<double>(),
                                        s.at("aicc").get<double>(),
                                        s.at("bic").get<double>(),
                                        s.at("deviance").get<double>(),
                                        s.at("pearson_chisq").get<double>()};
  }
  return out;
}

inline ExpectedGee readGee(const json& expected) {
  ExpectedGee out;
  for (const json& p : expected.at("parameters")) {
    out.parameters.push_back({p.at("estimate").get<double>(),
                              p.at("se_empirical").get<double>(),
                              p.at("se_model").get<double>(),
                              p.value("aliased", false)});
  }
  out.scale = expected.at("scale").get<double>();
  const json& correlation = expected.at("working_correlation");
  out.dimension = correlation.at("dimension").get<int32_t>();
  for (const json& row : correlation.at("matrix")) {
    for (const json& value : row) out.workingCorrelation.push_back(value.get<double>());
  }
  if (out.workingCorrelation.size() != static_cast<size_t>(out.dimension) * out.dimension) {
    stop("working correlation matrix is not dimension x dimension");
  }
  out.qic = expected.at("qic").get<double>();
  out.qicu = expected.at("qicu").get<double>();
  out.clusters = expected.at("n_clusters").get<int32_t>();
  out.maxClusterSize = expected.at("max_cluster_size").get<int32_t>();
  out.minClusterSize = expected.at("min_cluster_size").get<int32_t>();
  return out;
}

inline ExpectedPearsonGlm readPearsonGlm(const json& glm) {
  ExpectedPearsonGlm out;
  for (const json& p : glm.at("parameters")) {
    out.parameters.emplace_back(p.at("estimate").get<double>(),
                                p.at("se_model_pearson_phi").get<double>());
  }
  out.phi = glm.at("phi_pearson_df").get<double>();
  return out;
}

inline FixtureCase readCase(const json& c) {
  FixtureCase out;
  out.id = c.at("id").get<std::string>();
  out.data = c.at("data").get<std::string>();
  out.response = given(c, "response") ? name(c, "response") : name(c, "events");
  out.trials = name(c, "trials");
  out.classVariables = c.at("class").get<std::vector<std::string>>();
  out.effects = c.at("effects").get<std::vector<std::string>>();
  out.intercept = c.at("intercept").get<bool>();
  out.distribution = c.at("dist").get<std::string>();
  out.link = c.at("link").get<std::string>();
  out.subject = name(c, "subject");
  out.within = name(c, "within");
  readCorrelation(c, &out);
  out.weight = name(c, "weight");
  out.frequency = name(c, "freq");
  out.offset = name(c, "offset");
  out.eventLevel = name(c, "event_level");
  const json& expected = c.at("expected");
  out.observationsUsed = expected.at("n_obs_used").get<int64_t>();
  out.initialModel = readInitialModel(expected.at("initial_model"));
  if (!out.subject.empty()) {
    out.gee = readGee(expected);
  } else {
    out.pearsonGlm = readPearsonGlm(expected.at("glm"));
  }
  return out;
}

inline std::vector<FixtureCase> readCases() {
  const std::string path = fixturePath("cases.json");
  std::ifstream file(path, std::ios::binary);
  if (!file) stop("cannot open " + path);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<FixtureCase> cases;
  try {
    for (const json& c : json::parse(text.str())) cases.push_back(readCase(c));
  } catch (const std::exception& e) {
    stop(path + ": " + e.what());
  }
  if (cases.empty()) stop(path + " holds no case");
  return cases;
}

}  // namespace fixture_json

// Every case, in the file's order.
inline const std::vector<FixtureCase>& fixtureCases() {
  static const std::vector<FixtureCase> cases = fixture_json::readCases();
  return cases;
}

// The cases with a subject (ExpectedGee given), in the file's order.
inline const std::vector<FixtureCase>& geeFixtureCases() {
  static const std::vector<FixtureCase> cases = [] {
    std::vector<FixtureCase> out;
    for (const FixtureCase& c : fixtureCases()) {
      if (c.gee) out.push_back(c);
    }
    return out;
  }();
  return cases;
}

// The cases without a subject (ExpectedPearsonGlm given), in the file's order.
inline const std::vector<FixtureCase>& pearsonGlmCases() {
  static const std::vector<FixtureCase> cases = [] {
    std::vector<FixtureCase> out;
    for (const FixtureCase& c : fixtureCases()) {
      if (c.pearsonGlm) out.push_back(c);
    }
    return out;
  }();
  return cases;
}

}  // namespace clustfit::estimation::testing
