// The kernel's hot operations beside GLM and Eigen, on the same inputs, in one run.
//
// Each operation is timed three times over one pool of random inputs (the kernel, GLM, Eigen), so
// that no call sees a constant and every result is handed to DoNotOptimize. Google Benchmark runs
// every timing seven times; its console output goes to standard error (in colour only when that is
// a terminal), and once all have run the table of kernel / peer ratios of the medians goes to
// standard output. The peers compute the same quantity, not the same bits: GLM and Eigen keep no
// stated order of summation.
//
// No time is checked: the table is there to be read.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <glm/glm.hpp>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using kavren_kernel::HomVec4;
using kavren_kernel::PGL4;
using kavren_kernel::SimdVec4;

// A power of two, so that stepping through the pool is a mask; 64 matrices of each library fit in
// the first-level cache together.
constexpr std::size_t kPoolSize = 64;

// The same random values in each library's own types. Every pool starts on a cache line, so that
// no library's operands straddle lines where another's do not (a std::vector of PGL4 or dmat4 is
// only 16-byte aligned, one of Eigen's types 32-byte aligned).
template <typename T>
using Pool = std::array<T, kPoolSize>;
struct Pools {
  alignas(64) Pool<PGL4> kernel_matrices;
  alignas(64) Pool<glm::dmat4> glm_matrices;
  alignas(64) Pool<Eigen::Matrix4d> eigen_matrices;
  alignas(64) Pool<HomVec4> kernel_points;
  alignas(64) Pool<glm::dvec4> glm_points;
  alignas(64) Pool<Eigen::Vector4d> eigen_points;
  alignas(64) Pool<SimdVec4> kernel_floats;
  alignas(64) Pool<glm::vec4> glm_floats;
  alignas(64) Pool<Eigen::Vector4f> eigen_floats;
  alignas(64) Pool<double> positives;
};

Pools makePools() {
  std::mt19937_64 generator(20261216);
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::uniform_real_distribution<double> positive(0.5, 100.0);
  Pools pools;
  for (std::size_t n = 0; n < kPoolSize; ++n) {
    PGL4& m = pools.kernel_matrices[n];
    for (double& value : m.data) value = entry(generator);
    glm::dmat4& g = pools.glm_matrices[n];
    Eigen::Matrix4d& e = pools.eigen_matrices[n];
    for (int col = 0; col < 4; ++col) {
      for (int row = 0; row < 4; ++row) {
        g[col][row] = m.data[col * 4 + row];
        e(row, col) = m.data[col * 4 + row];
      }
    }

    const HomVec4 p =
        HomVec4::init(entry(generator), entry(generator), entry(generator), entry(generator));
    pools.kernel_points[n] = p;
    pools.glm_points[n] = glm::dvec4(p.x, p.y, p.z, p.w);
    pools.eigen_points[n] = Eigen::Vector4d(p.x, p.y, p.z, p.w);

    const float f[4] = {static_cast<float>(entry(generator)), static_cast<float>(entry(generator)),
                        static_cast<float>(entry(generator)), static_cast<float>(entry(generator))};
    pools.kernel_floats[n] = kavren_kernel::f32x4(f[0], f[1], f[2], f[3]);
    pools.glm_floats[n] = glm::vec4(f[0], f[1], f[2], f[3]);
    pools.eigen_floats[n] = Eigen::Vector4f(f[0], f[1], f[2], f[3]);

    pools.positives[n] = positive(generator);
  }
  return pools;
}

const Pools kPools = makePools();

// Runs `op(i)` for i stepping through the pool, each result kept from the optimiser.
template <typename Op>
void overPool(benchmark::State& state, Op op) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = op(i);
    benchmark::DoNotOptimize(result);
    i = (i + 1) & (kPoolSize - 1);
  }
}

// The next pool entry after i: the second operand of the two-operand operations.
std::size_t next(std::size_t i) {
  return (i + 1) & (kPoolSize - 1);
}

// The inverse's one input, the scale diag(2, 3, 4, 1) of the inverse check, in each library.
const PGL4 kScale234 = kavren_kernel::pglScale(2.0, 3.0, 4.0);
const glm::dmat4 kGlmScale234(glm::dvec4(2, 0, 0, 0), glm::dvec4(0, 3, 0, 0),
                              glm::dvec4(0, 0, 4, 0), glm::dvec4(0, 0, 0, 1));
const Eigen::Matrix4d kEigenScale234 = Eigen::Vector4d(2, 3, 4, 1).asDiagonal();

// Runs `op(input)` with the input hidden from the optimiser anew on every iteration, for the
// operations timed on one fixed matrix.
template <typename Matrix, typename Op>
void onFixedInput(benchmark::State& state, const Matrix& fixed, Op op) {
  Matrix input = fixed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(input);
    auto result = op(input);
    benchmark::DoNotOptimize(result);
  }
}

// PGL4::normalizeDet in a peer's terms: the kernel's floor and power, the peer's own determinant
// and scaling.
template <typename Matrix, typename Det>
Matrix peerNormalizeDet(const Matrix& m, Det det) {
  const double d = det(m);
  if (std::fabs(d) < 1e-15) return m;
  return m * std::pow(std::fabs(d), -0.25);
}

// The Fubini-Study distance with the kernel's guards and clamp, on the peer's dot and length.
double peerDistance(double dot, double n1, double n2) {
  if (n1 < 1e-15 || n2 < 1e-15) return 0.0;
  return std::acos(std::min(std::fabs(dot) / (n1 * n2), 1.0));
}

// ---------------------------------------------------------------------------------------------
// The timings: one function per operation and library, named "{operation}/{library}".

const auto& K = kPools.kernel_matrices;
const auto& G = kPools.glm_matrices;
const auto& E = kPools.eigen_matrices;

void registerAll() {
  struct Timing {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const Timing timings[] = {
      {"mul/kernel",
       [](benchmark::State& s) { overPool(s, [](auto i) { return K[i].mul(K[next(i)]); }); }},
      {"mul/GLM",
       [](benchmark::State& s) { overPool(s, [](auto i) { return G[i] * G[next(i)]; }); }},
      {"mul/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return Eigen::Matrix4d((E[i] * E[next(i)]).eval()); });
       }},
      {"apply/kernel",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return K[i].apply(kPools.kernel_points[next(i)]); });
       }},
      {"apply/GLM",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return glm::dvec4(G[i] * kPools.glm_points[next(i)]); });
       }},
      {"apply/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return Eigen::Vector4d(E[i] * kPools.eigen_points[next(i)]); });
       }},
      {"transpose/kernel",
       [](benchmark::State& s) { overPool(s, [](auto i) { return K[i].transpose(); }); }},
      {"transpose/GLM",
       [](benchmark::State& s) { overPool(s, [](auto i) { return glm::transpose(G[i]); }); }},
      {"transpose/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return Eigen::Matrix4d(E[i].transpose()); });
       }},
      {"det/kernel", [](benchmark::State& s) { overPool(s, [](auto i) { return K[i].det(); }); }},
      {"det/GLM",
       [](benchmark::State& s) { overPool(s, [](auto i) { return glm::determinant(G[i]); }); }},
      {"det/Eigen",
       [](benchmark::State& s) { overPool(s, [](auto i) { return E[i].determinant(); }); }},
      {"normalizeDet/kernel",
       [](benchmark::State& s) { overPool(s, [](auto i) { return K[i].normalizeDet(); }); }},
      {"normalizeDet/GLM",
       [](benchmark::State& s) {
         overPool(s, [](auto i) {
           return peerNormalizeDet(G[i], [](const glm::dmat4& m) { return glm::determinant(m); });
         });
       }},
      {"normalizeDet/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) {
           return Eigen::Matrix4d(
               peerNormalizeDet(E[i], [](const Eigen::Matrix4d& m) { return m.determinant(); }));
         });
       }},
      {"inverse/kernel",
       [](benchmark::State& s) {
         onFixedInput(s, kScale234, [](const PGL4& m) { return m.inverse(1e-10, 15); });
       }},
      {"inverse/GLM",
       [](benchmark::State& s) {
         onFixedInput(s, kGlmScale234, [](const glm::dmat4& m) { return glm::inverse(m); });
       }},
      {"inverse/Eigen",
       [](benchmark::State& s) {
         onFixedInput(s, kEigenScale234,
                      [](const Eigen::Matrix4d& m) { return Eigen::Matrix4d(m.inverse()); });
       }},
      {"fsDistance/kernel",
       [](benchmark::State& s) {
         overPool(s, [](auto i) {
           return kavren_kernel::fsDistance(kPools.kernel_points[i], kPools.kernel_points[next(i)]);
         });
       }},
      {"fsDistance/GLM",
       [](benchmark::State& s) {
         overPool(s, [](auto i) {
           const glm::dvec4& a = kPools.glm_points[i];
           const glm::dvec4& b = kPools.glm_points[next(i)];
           return peerDistance(glm::dot(a, b), glm::length(a), glm::length(b));
         });
       }},
      {"fsDistance/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) {
           const Eigen::Vector4d& a = kPools.eigen_points[i];
           const Eigen::Vector4d& b = kPools.eigen_points[next(i)];
           return peerDistance(a.dot(b), a.norm(), b.norm());
         });
       }},
      {"cordicInvSqrt/kernel",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return kavren_kernel::cordicInvSqrt(kPools.positives[i]); });
       }},
      {"cordicInvSqrt/GLM",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return glm::inversesqrt(kPools.positives[i]); });
       }},
      {"cordicInvSqrt/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return Eigen::numext::rsqrt(kPools.positives[i]); });
       }},
      {"simdNormalize3/kernel",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return kavren_kernel::simdNormalize3(kPools.kernel_floats[i]); });
       }},
      {"simdNormalize3/GLM",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return glm::normalize(kPools.glm_floats[i]); });
       }},
      {"simdNormalize3/Eigen",
       [](benchmark::State& s) {
         overPool(s, [](auto i) { return Eigen::Vector4f(kPools.eigen_floats[i].normalized()); });
       }},
  };
  for (const Timing& timing : timings) {
    benchmark::RegisterBenchmark(timing.name, timing.run)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true)
        ->MinTime(0.2)
        ->Unit(benchmark::kNanosecond);
  }
}

// ---------------------------------------------------------------------------------------------
// The ratio table

// The console report, which also keeps the median time of every timing by name.
class MedianRecorder : public benchmark::ConsoleReporter {
 public:
  explicit MedianRecorder(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  // The median in nanoseconds of "{operation}/{library}", or NaN when it did not run.
  double median(const std::string& operation, const std::string& library) const {
    const auto found = medians_.find(operation + "/" + library);
    return found == medians_.end() ? std::nan("") : found->second;
  }

 private:
  std::map<std::string, double> medians_;
};

// One row per operation: the three medians, kernel / GLM, kernel / Eigen, kernel / the faster
// peer and, for the operations that have one, the goal for that last ratio.
void printRatioTable(const MedianRecorder& medians) {
  struct Row {
    const char* operation;
    double goal;  // NaN: no goal
  };
  const double none = std::nan("");
  const Row rows[] = {{"mul", 1.15},        {"apply", 1.25},         {"transpose", 1.0},
                      {"det", 1.2},         {"normalizeDet", none},  {"inverse", none},
                      {"fsDistance", none}, {"cordicInvSqrt", none}, {"simdNormalize3", none}};
  std::printf("%-15s %9s %9s %9s %8s %8s %8s %6s\n", "operation", "kernel ns", "GLM ns", "Eigen ns",
              "/GLM", "/Eigen", "/faster", "goal");
  for (const Row& row : rows) {
    const double kernel = medians.median(row.operation, "kernel");
    const double glm_ns = medians.median(row.operation, "GLM");
    const double eigen_ns = medians.median(row.operation, "Eigen");
    const double ratio = kernel / std::min(glm_ns, eigen_ns);
    std::printf("%-15s %9.2f %9.2f %9.2f %8.2f %8.2f %8.2f", row.operation, kernel, glm_ns,
                eigen_ns, kernel / glm_ns, kernel / eigen_ns, ratio);
    if (std::isnan(row.goal)) {
      std::printf("\n");
    } else {
      std::printf(" %6.2f %s\n", row.goal, ratio <= row.goal ? "met" : "MISSED");
    }
  }
  const double muls = medians.median("inverse", "kernel") / medians.median("mul", "kernel");
  std::printf(
      "inverse of pglScale(2, 3, 4), delta 1e-10, 15 steps at most: %.1f kernel muls "
      "(goal 35.0 %s)\n",
      muls, muls <= 35.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  // Google Benchmark decides colour from its --benchmark_color flag only for a reporter of its
  // own; this one would otherwise write escape codes into a file or a pipe.
  MedianRecorder recorder(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                : benchmark::ConsoleReporter::OO_Tabular);
  recorder.SetOutputStream(&std::cerr);
  recorder.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  printRatioTable(recorder);
  return 0;
}
