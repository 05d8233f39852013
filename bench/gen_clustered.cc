// gen_clustered: reproducible clustered benchmark data as CSV, columns id,t,x1..x8,g,y, rows
// sorted by id (1..K) then t (0..m-1). Same seed and options give the same bytes on any platform
// with IEEE doubles and a correctly rounded libm: the generator (xoshiro256**) and every
// distribution are written out here rather than taken from <random>.
//
// Covariates (every scenario):
//   x1..x4  0.6*c + 0.8*e, c a cluster-level N(0,1), e a row-level N(0,1): unit variance,
//           within-cluster correlation 0.36
//   x5, x6  cluster-level N(0,1), constant within the cluster
//   x7      row-level U(0,1)
//   x8      t/(m-1) + N(0, 0.1^2)   (t/(m-1) taken as 0 when m = 1)
//   g       row-level class, uniform on 1..5
// Covariates are rounded to 6 decimals as written and the linear predictor uses the rounded values:
//   eta = b0 + 0.25 x1 - 0.15 x2 + 0.10 x3 + 0.20 x4 - 0.20 x5 + 0.15 x6 + 0.30 x7 - 0.10 x8
//         + gamma_g,   gamma = (0, 0.10, -0.20, 0.15, 0.25) for g = 1..5
// Scenarios:
//   pois_exch  Poisson/log, b0 = 0.2: y ~ Poisson(exp(eta) * u_i) with a shared cluster frailty
//              u_i ~ Gamma(shape s, scale 1/s) (mean 1, variance 1/s; s = 2 unless --shape), so
//              the marginal mean is exactly exp(eta) and the within-cluster dependence is
//              exchangeable.
//   bin_ar1    Bernoulli/logit, b0 = -0.3: z_i a stationary Gaussian AR(1) series (rho 0.7 unless
//              --rho), l = logit(Phi(z)) is standard logistic, y = 1{eta + l > 0}; the marginal
//              mean is exactly expit(eta) and the dependence decays with the lag.
//   norm_un    Normal/identity, b0 = 1.0: y = eta + e_i, e_i ~ N(0, 1.5^2 R) with R an
//              unstructured m x m correlation matrix drawn once from the seed (A A' + D rescaled
//              to unit diagonal, A m x 3 N(0,1), D diagonal U(0.5, 1.5)); y rounded to 6 decimals.
// Usage: gen_clustered [--scenario pois_exch|bin_ar1|norm_un] [--clusters K] [--size m]
//                      [--seed S] [--rho R] [--shape S] [--out PATH|-]
// Defaults: pois_exch, 200000 clusters of 5 (1,000,000 rows), seed 20261215,
// out /tmp/clustfit_<scenario>_<K>x<m>.csv.
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<double, 8> kBeta = {0.25, -0.15, 0.10, 0.20, -0.20, 0.15, 0.30, -0.10};
constexpr std::array<double, 5> kGamma = {0.0, 0.10, -0.20, 0.15, 0.25};
constexpr int kLatentFactors = 3;
constexpr size_t kFlushBytes = 1 << 20;

enum class Scenario { kPoisExch, kBinAr1, kNormUn };

struct Options {
  Scenario scenario = Scenario::kPoisExch;
  std::string scenarioName = "pois_exch";
  int64_t clusters = 200000;
  int32_t size = 5;
  uint64_t seed = 20261215;
  double rho = 0.7;
  double shape = 2.0;
  std::string out;
};

// xoshiro256** (Blackman and Vigna 2018) seeded through splitmix64.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Uniform on 1..n (n small: floor(u n) with 53-bit u has a bias below 2^-50).
  int32_t integer(int32_t n) { return 1 + static_cast<int32_t>(uniform() * n); }

  // Marsaglia's polar method; the second variate of each pair is kept for the next call.
  double normal() {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * f;
    haveSpare_ = true;
    return u * f;
  }

  // Marsaglia and Tsang (2000), valid for shape >= 1; scale multiplies the result.
  double gamma(double shape, double scale) {
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = uniform();
      if (u < 1.0 - 0.0331 * x * x * x * x) return d * v * scale;
      if (std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v * scale;
    }
  }

  // Inversion by sequential search below mean 10, where it needs few steps; Hormann's
  // transformed rejection with squeeze (PTRS, 1993) above, where the search would be long.
  int64_t poisson(double mean) {
    if (mean <= 0.0) return 0;
    if (mean < 10.0) {
      double p = std::exp(-mean);
      double cdf = p;
      const double u = uniform();
      int64_t k = 0;
      while (u > cdf && p > 0.0) {
        ++k;
        p *= mean / static_cast<double>(k);
        cdf += p;
      }
      return k;
    }
    return poissonPtrs(mean);
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  int64_t poissonPtrs(double mean) {
    const double logMean = std::log(mean);
    const double b = 0.931 + 2.53 * std::sqrt(mean);
    const double a = -0.059 + 0.02483 * b;
    const double invAlpha = 1.1239 + 1.1328 / (b - 3.4);
    const double vr = 0.9277 - 3.6224 / (b - 2.0);
    for (;;) {
      const double u = uniform() - 0.5;
      const double v = uniform();
      const double us = 0.5 - std::fabs(u);
      const double k = std::floor((2.0 * a / us + b) * u + mean + 0.43);
      if (us >= 0.07 && v <= vr) return static_cast<int64_t>(k);
      if (k < 0.0 || (us < 0.013 && v > us)) continue;
      if (std::log(v) + std::log(invAlpha) - std::log(a / (us * us) + b) <=
          -mean + k * logMean - std::lgamma(k + 1.0)) {
        return static_cast<int64_t>(k);
      }
    }
  }

  std::array<uint64_t, 4> state_{};
  double spare_ = 0.0;
  bool haveSpare_ = false;
};

// Rows are formatted by hand into one buffer: printf-family formatting of ten numbers per row
// would dominate the run time.
class CsvWriter {
 public:
  explicit CsvWriter(std::FILE* file) : file_(file) { buffer_.reserve(kFlushBytes + 4096); }

  void text(std::string_view s) { buffer_.append(s); }
  void separator() { buffer_.push_back(','); }

  void endRow() {
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushBytes) flush();
  }

  void integer(int64_t value) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) buffer_.push_back('-');
    while (n > 0) buffer_.push_back(digits[--n]);
  }

  // Writes micro / 10^6 with exactly six decimals.
  void micros(int64_t micro) {
    if (micro < 0) {
      buffer_.push_back('-');
      micro = -micro;
    }
    integer(micro / 1000000);
    buffer_.push_back('.');
    int64_t fraction = micro % 1000000;
    char digits[6];
    for (int i = 5; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    buffer_.append(digits, 6);
  }

  bool flush() {
    const bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
    buffer_.clear();
    return ok;
  }

 private:
  std::FILE* file_;
  std::string buffer_;
};

// A value rounded to six decimals: `micro` is what is written, `value` what the model uses.
struct Rounded {
  int64_t micro;
  double value;
};

Rounded round6(double x) {
  const int64_t micro = static_cast<int64_t>(std::nearbyint(x * 1e6));
  return {micro, static_cast<double>(micro) / 1e6};
}

double intercept(Scenario scenario) {
  switch (scenario) {
    case Scenario::kPoisExch:
      return 0.2;
    case Scenario::kBinAr1:
      return -0.3;
    case Scenario::kNormUn:
      return 1.0;
  }
  return 0.0;
}

// logit(Phi(z)) = log Phi(z) - log Phi(-z), each tail taken from erfc so that neither side
// loses digits to 1 - Phi.
double logitPhi(double z) {
  const double lower = 0.5 * std::erfc(-z / std::sqrt(2.0));
  const double upper = 0.5 * std::erfc(z / std::sqrt(2.0));
  return std::log(lower) - std::log(upper);
}

// Lower Cholesky factor (rows of m) of the unstructured correlation matrix of norm_un.
std::vector<double> unstructuredFactor(Random* random, int32_t m) {
  std::vector<double> a(static_cast<size_t>(m) * kLatentFactors);
  for (double& v : a) v = random->normal();
  std::vector<double> s(static_cast<size_t>(m) * m);
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < m; ++j) {
      double sum = 0.0;
      for (int k = 0; k < kLatentFactors; ++k)
        sum += a[i * kLatentFactors + k] * a[j * kLatentFactors + k];
      s[i * m + j] = sum;
    }
  }
  for (int32_t i = 0; i < m; ++i) s[i * m + i] += 0.5 + random->uniform();
  std::vector<double> r(s.size());
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < m; ++j)
      r[i * m + j] = s[i * m + j] / std::sqrt(s[i * m + i] * s[j * m + j]);
  }
  std::vector<double> l(s.size(), 0.0);
  for (int32_t j = 0; j < m; ++j) {
    double d = r[j * m + j];
    for (int32_t k = 0; k < j; ++k) d -= l[j * m + k] * l[j * m + k];
    l[j * m + j] = std::sqrt(d);
    for (int32_t i = j + 1; i < m; ++i) {
      double v = r[i * m + j];
      for (int32_t k = 0; k < j; ++k) v -= l[i * m + k] * l[j * m + k];
      l[i * m + j] = v / l[j * m + j];
    }
  }
  return l;
}

// Per-cluster scratch: covariates as written, the linear predictor and the class level.
struct ClusterRows {
  std::vector<std::array<Rounded, 8>> x;
  std::vector<int32_t> g;
  std::vector<double> eta;
  std::vector<double> draw;
};

// Covariates of one cluster in a fixed order of draws: cluster-level values first, then row
// by row, so that the stream does not depend on the scenario.
void drawCovariates(Random* random, const Options& options, double b0, ClusterRows* rows) {
  const int32_t m = options.size;
  std::array<double, 4> shared;
  for (double& c : shared) c = random->normal();
  const double x5 = random->normal();
  const double x6 = random->normal();
  for (int32_t t = 0; t < m; ++t) {
    std::array<Rounded, 8>& x = rows->x[t];
    for (int k = 0; k < 4; ++k) x[k] = round6(0.6 * shared[k] + 0.8 * random->normal());
    x[4] = round6(x5);
    x[5] = round6(x6);
    x[6] = round6(random->uniform());
    const double position = m > 1 ? static_cast<double>(t) / (m - 1) : 0.0;
    x[7] = round6(position + 0.1 * random->normal());
    rows->g[t] = random->integer(5);
    double eta = b0;
    for (int k = 0; k < 8; ++k) eta += kBeta[k] * x[k].value;
    rows->eta[t] = eta + kGamma[rows->g[t] - 1];
  }
}

// Responses of one cluster into rows->draw (counts and 0/1 as whole numbers).
void drawResponses(Random* random,
                   const Options& options,
                   const std::vector<double>& factor,
                   ClusterRows* rows) {
  const int32_t m = options.size;
  switch (options.scenario) {
    case Scenario::kPoisExch: {
      const double frailty = random->gamma(options.shape, 1.0 / options.shape);
      for (int32_t t = 0; t < m; ++t) {
        rows->draw[t] = static_cast<double>(random->poisson(std::exp(rows->eta[t]) * frailty));
      }
      break;
    }
    case Scenario::kBinAr1: {
      const double innovation = std::sqrt(1.0 - options.rho * options.rho);
      double z = random->normal();
      for (int32_t t = 0; t < m; ++t) {
        if (t > 0) z = options.rho * z + innovation * random->normal();
        rows->draw[t] = rows->eta[t] + logitPhi(z) > 0.0 ? 1.0 : 0.0;
      }
      break;
    }
    case Scenario::kNormUn: {
      std::vector<double> z(m);
      for (double& v : z) v = random->normal();
      for (int32_t t = 0; t < m; ++t) {
        double e = 0.0;
        for (int32_t k = 0; k <= t; ++k) e += factor[t * m + k] * z[k];
        rows->draw[t] = rows->eta[t] + 1.5 * e;
      }
      break;
    }
  }
}

void writeCluster(CsvWriter* out, int64_t id, const Options& options, const ClusterRows& rows) {
  for (int32_t t = 0; t < options.size; ++t) {
    out->integer(id);
    out->separator();
    out->integer(t);
    for (const Rounded& x : rows.x[t]) {
      out->separator();
      out->micros(x.micro);
    }
    out->separator();
    out->integer(rows.g[t]);
    out->separator();
    if (options.scenario == Scenario::kNormUn) {
      out->micros(round6(rows.draw[t]).micro);
    } else {
      out->integer(static_cast<int64_t>(rows.draw[t]));
    }
    out->endRow();
  }
}

// Returns the mean response, or NaN when writing failed.
double generate(const Options& options, std::FILE* file) {
  Random random(options.seed);
  const int32_t m = options.size;
  std::vector<double> factor;
  if (options.scenario == Scenario::kNormUn) factor = unstructuredFactor(&random, m);
  ClusterRows rows{std::vector<std::array<Rounded, 8>>(m),
                   std::vector<int32_t>(m),
                   std::vector<double>(m),
                   std::vector<double>(m)};
  const double b0 = intercept(options.scenario);
  CsvWriter out(file);
  out.text("id,t,x1,x2,x3,x4,x5,x6,x7,x8,g,y\n");
  double sum = 0.0;
  for (int64_t id = 1; id <= options.clusters; ++id) {
    drawCovariates(&random, options, b0, &rows);
    drawResponses(&random, options, factor, &rows);
    for (double y : rows.draw) sum += y;
    writeCluster(&out, id, options, rows);
  }
  if (!out.flush()) return std::nan("");
  return sum / (static_cast<double>(options.clusters) * m);
}

[[noreturn]] void usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "gen_clustered: %s\n", problem);
  std::fprintf(stderr,
               "usage: gen_clustered [--scenario pois_exch|bin_ar1|norm_un] [--clusters K] "
               "[--size m] [--seed S] [--rho R] [--shape S] [--out PATH|-]\n");
  std::exit(2);
}

bool parseNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*value);
}

bool parseWhole(const char* text, int64_t* value) {
  double v;
  if (!parseNumber(text, &v) || v != std::floor(v) || v < 0 || v > 9e15) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

bool applyOption(std::string_view name, const char* value, Options* options) {
  int64_t whole = 0;
  if (name == "--scenario") {
    options->scenarioName = value;
    if (options->scenarioName == "pois_exch") {
      options->scenario = Scenario::kPoisExch;
    } else if (options->scenarioName == "bin_ar1") {
      options->scenario = Scenario::kBinAr1;
    } else if (options->scenarioName == "norm_un") {
      options->scenario = Scenario::kNormUn;
    } else {
      return false;
    }
    return true;
  }
  if (name == "--clusters") return parseWhole(value, &options->clusters) && options->clusters > 0;
  if (name == "--size") {
    if (!parseWhole(value, &whole) || whole < 1 || whole > 100000) return false;
    options->size = static_cast<int32_t>(whole);
    return true;
  }
  if (name == "--seed") {
    if (!parseWhole(value, &whole)) return false;
    options->seed = static_cast<uint64_t>(whole);
    return true;
  }
  if (name == "--rho") return parseNumber(value, &options->rho) && std::fabs(options->rho) < 1.0;
  if (name == "--shape") return parseNumber(value, &options->shape) && options->shape >= 1.0;
  if (name == "--out") {
    options->out = value;
    return !options->out.empty();
  }
  usage(("unknown option " + std::string(name)).c_str());
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") usage(nullptr);
    std::string name(arg);
    const char* value = nullptr;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = argv[i] + eq + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage(("option " + name + " needs a value").c_str());
    }
    if (!applyOption(name, value, &options)) {
      usage(("bad value for " + name + ": " + value).c_str());
    }
  }
  if (options.out.empty()) {
    options.out = "/tmp/clustfit_" + options.scenarioName + "_" + std::to_string(options.clusters) +
                  "x" + std::to_string(options.size) + ".csv";
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const auto start = std::chrono::steady_clock::now();
  const bool toStdout = options.out == "-";
  const std::string partial = options.out + ".part";
  std::FILE* file = toStdout ? stdout : std::fopen(partial.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(
        stderr, "gen_clustered: cannot write %s: %s\n", partial.c_str(), std::strerror(errno));
    return 1;
  }
  const double meanY = generate(options, file);
  const bool closed = toStdout ? std::fflush(stdout) == 0 : std::fclose(file) == 0;
  // The file appears under its name only once complete, so a reader never sees half a file.
  if (std::isnan(meanY) || !closed ||
      (!toStdout && std::rename(partial.c_str(), options.out.c_str()) != 0)) {
    std::fprintf(stderr,
                 "gen_clustered: writing %s failed: %s\n",
                 options.out.c_str(),
                 std::strerror(errno));
    if (!toStdout) std::remove(partial.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr,
               "%s: %s, %lld rows, %lld clusters of %d, seed %llu, mean y %.4f, %.2f s\n",
               options.scenarioName.c_str(),
               options.out.c_str(),
               static_cast<long long>(options.clusters * options.size),
               static_cast<long long>(options.clusters),
               options.size,
               static_cast<unsigned long long>(options.seed),
               meanY,
               seconds);
  return 0;
}
