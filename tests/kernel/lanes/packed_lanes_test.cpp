// The packed matrix operations against a plain scalar model of their stated order, bit for bit,
// on many random matrices salted with signed zeros, infinities, NaN, huge and tiny entries.
//
// The fixed tables of tests/kernel/matrices pin the stated values; they cannot tell which lanes a
// packed form combined, and most of their matrices are diagonal, where a mixed-up lane moves a
// zero onto a zero. This suite is built twice: with the default flags (two lanes, SSE2) and for
// x86-64-v3 (four lanes, AVX), so each packed path meets the same model.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "case_name.hpp"
#include "kavren_kernel/kavren_kernel.hpp"

namespace {

using kavren_kernel::HomVec4;
using kavren_kernel::PGL4;
using kavren_kernel::detail::rounded;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// The scalar model: the stated loops, one scalar operation at a time, entry (row, col) at
// data[col * 4 + row].

double at(const PGL4& m, std::size_t row, std::size_t col) {
  return m.data[col * 4 + row];
}

HomVec4 modelApply(const PGL4& m, HomVec4 v) {
  const double v_comp[4] = {v.x, v.y, v.z, v.w};
  double result[4] = {+0.0, +0.0, +0.0, +0.0};
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t col = 0; col < 4; ++col) {
      result[row] = result[row] + rounded(at(m, row, col) * v_comp[col]);
    }
  }
  return HomVec4::init(result[0], result[1], result[2], result[3]);
}

PGL4 modelMul(const PGL4& a, const PGL4& b) {
  PGL4 result{};
  for (std::size_t col = 0; col < 4; ++col) {
    for (std::size_t row = 0; row < 4; ++row) {
      double sum = +0.0;
      for (std::size_t k = 0; k < 4; ++k) sum = sum + rounded(at(a, row, k) * at(b, k, col));
      result.data[col * 4 + row] = sum;
    }
  }
  return result;
}

PGL4 modelTranspose(const PGL4& m) {
  PGL4 result{};
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t col = 0; col < 4; ++col) result.data[col * 4 + row] = at(m, col, row);
  }
  return result;
}

// The 3x3 minor without row r and column c, gathered and expanded as stated.
double modelMinor(const PGL4& m, std::size_t r, std::size_t c) {
  double s[3][3] = {};
  std::size_t si = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == r) continue;
    std::size_t sj = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j == c) continue;
      s[si][sj++] = at(m, i, j);
    }
    si += 1;
  }
  return (rounded(s[0][0] * (rounded(s[1][1] * s[2][2]) - rounded(s[1][2] * s[2][1]))) -
          rounded(s[0][1] * (rounded(s[1][0] * s[2][2]) - rounded(s[1][2] * s[2][0])))) +
         rounded(s[0][2] * (rounded(s[1][0] * s[2][1]) - rounded(s[1][1] * s[2][0])));
}

double modelDet(const PGL4& m) {
  double g[4];
  double M[4];
  for (std::size_t j = 0; j < 4; ++j) {
    g[j] = at(m, 0, j);
    M[j] = modelMinor(m, 0, j);
  }
  return ((rounded(g[0] * M[0]) - rounded(g[1] * M[1])) + rounded(g[2] * M[2])) -
         rounded(g[3] * M[3]);
}

PGL4 modelNormalizeDet(const PGL4& m) {
  const double d = modelDet(m);
  if (std::fabs(d) < 1e-15) return m;
  const double det_scale = std::pow(std::fabs(d), -0.25);
  PGL4 result = m;
  for (double& entry : result.data) entry = rounded(entry * det_scale);
  return result;
}

// Three products per step, the residual the largest deviation with NaN skipped.
PGL4 modelInverse(const PGL4& m, double delta, std::uint32_t max_iter) {
  const PGL4 I4 = PGL4::identity();
  PGL4 m_reg = m;
  for (std::size_t i = 0; i < 4; ++i) m_reg.data[i * 5] = m_reg.data[i * 5] + delta;
  const PGL4 mt = modelTranspose(m_reg);
  double norm_sq = +0.0;
  for (double entry : m_reg.data) norm_sq = norm_sq + rounded(entry * entry);
  PGL4 x = mt;
  for (double& entry : x.data) entry = entry / norm_sq;
  for (std::size_t step = 0; step < max_iter; ++step) {
    const PGL4 mx = modelMul(m_reg, x);
    PGL4 two_i_minus_mx{};
    for (std::size_t i = 0; i < 16; ++i) {
      two_i_minus_mx.data[i] = rounded(2.0 * I4.data[i]) - mx.data[i];
    }
    x = modelMul(x, two_i_minus_mx);
    const PGL4 residual_check = modelMul(m_reg, x);
    double residual = +0.0;
    for (std::size_t i = 0; i < 16; ++i) {
      const double d = std::fabs(residual_check.data[i] - I4.data[i]);
      if (d > residual) residual = d;
    }
    if (residual < 1e-12) break;
  }
  return x;
}

PGL4 modelResonance(const PGL4& a) {
  const PGL4 at_ = modelTranspose(a);
  PGL4 result{};
  for (std::size_t i = 0; i < 16; ++i) result.data[i] = a.data[i] - at_.data[i];
  return result;
}

PGL4 modelProjector(const PGL4& jc, double delta) {
  const PGL4 jct = modelTranspose(jc);
  PGL4 jjt = modelMul(jc, jct);
  for (std::size_t i = 0; i < 4; ++i) jjt.data[i * 5] = jjt.data[i * 5] + delta;
  const PGL4 projector_part = modelMul(modelMul(jct, modelInverse(jjt, delta, 8)), jc);
  PGL4 pi_lambda = PGL4::identity();
  for (std::size_t i = 0; i < 16; ++i) {
    pi_lambda.data[i] = pi_lambda.data[i] - projector_part.data[i];
  }
  return pi_lambda;
}

PGL4 modelDeformed(const PGL4& x, const PGL4& y, double epsilon) {
  PGL4 result = modelMul(x, y);
  for (std::size_t i = 0; i < 16; ++i) {
    result.data[i] = result.data[i] + rounded(rounded(epsilon * x.data[i]) * y.data[i]);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Random cases

// Operands of one comparison.
struct Case {
  PGL4 a;
  PGL4 b;
  HomVec4 v;
  double scalar;
  std::uint32_t max_iter;
};

// An entry: mostly uniform in [-2, 2], one in eight a special value (signed zeros dominate, as
// they are what a lane that starts its sum wrongly gives away).
double randomEntry(std::mt19937_64& generator) {
  static constexpr double kSpecials[] = {0.0,   -0.0, 0.0,    -0.0,        kInf,
                                         -kInf, kNaN, 1e300,  -1e-300,     1.0 + 0x1p-27,
                                         1.0,   -1.0, 1e-170, 0x1.8p-1074, 1e16};
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kSpecials) - 1);
  if (generator() % 8 == 0) return kSpecials[pick(generator)];
  return uniform(generator);
}

// A matrix: one in four all finite, one in four mostly diagonal, the rest freely salted.
PGL4 randomMatrix(std::mt19937_64& generator) {
  PGL4 m{};
  const std::uint64_t shape = generator() % 4;
  for (std::size_t i = 0; i < 16; ++i) {
    double entry = randomEntry(generator);
    if (shape == 0 && !std::isfinite(entry)) entry = 0.5;
    if (shape == 1 && i % 5 != 0 && generator() % 4 != 0) entry = 0.0;
    m.data[i] = entry;
  }
  return m;
}

Case randomCase(std::mt19937_64& generator) {
  static constexpr double kScalars[] = {0.0, -0.0, 1e-10, 1e-8, 0.3, -1.0, kNaN, kInf};
  Case c{randomMatrix(generator), randomMatrix(generator), {}, 0.0, 0};
  c.v = HomVec4::init(randomEntry(generator), randomEntry(generator), randomEntry(generator),
                      randomEntry(generator));
  c.scalar = kScalars[generator() % std::size(kScalars)];
  c.max_iter = static_cast<std::uint32_t>(generator() % 17);
  return c;
}

// ---------------------------------------------------------------------------------------------
// The table: each row computes up to sixteen values through the kernel and through the model.

using Values = std::array<double, 16>;

Values valuesOf(const PGL4& m) {
  return m.data;
}

Values valuesOf(HomVec4 v) {
  return {v.x, v.y, v.z, v.w};
}

Values valuesOf(double d) {
  return {d};
}

struct LaneCase {
  const char* name;
  // The fault a mismatch points to.
  const char* catches;
  std::size_t count;
  Values (*kernel)(const Case&);
  Values (*model)(const Case&);
  int cases;
};

// The row's name in gtest's messages, instead of its bytes.
void PrintTo(const LaneCase& row, std::ostream* out) {
  *out << row.name;
}

// Bits, except that any NaN stands for any NaN: no contract fixes a payload, and which operand's
// payload a product of two NaN keeps depends on how the compiler orders its operands.
bool sameBits(double actual, double expected) {
  if (std::isnan(expected)) return std::isnan(actual);
  return std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected);
}

std::string describeMatrix(const char* label, const PGL4& m) {
  std::string text = std::string("\n  ") + label + ":";
  for (double entry : m.data) {
    char number[32];
    std::snprintf(number, sizeof number, " %a", entry);
    text += number;
  }
  return text;
}

// A diagonally dominant matrix from m's entries, so that the inverse converges within its steps
// and its stop test decides where the iteration ends; non-finite entries become 1.
PGL4 nearlyDiagonal(const PGL4& m) {
  PGL4 result{};
  for (std::size_t i = 0; i < 16; ++i) {
    const double entry = std::isfinite(m.data[i]) ? std::remainder(m.data[i], 1.0) : 1.0;
    result.data[i] = i % 5 == 0 ? 1.5 + std::fabs(entry) : entry * 1e-3;
  }
  return result;
}

class PackedLanes : public testing::TestWithParam<LaneCase> {};

TEST_P(PackedLanes, MatchTheScalarModelBitForBit) {
  const LaneCase& row = GetParam();
  std::mt19937_64 generator(0x6b6176726e);
  int mismatches = 0;
  for (int n = 0; n < row.cases && mismatches < 3; ++n) {
    const Case c = randomCase(generator);
    const Values actual = row.kernel(c);
    const Values expected = row.model(c);
    for (std::size_t i = 0; i < row.count; ++i) {
      if (sameBits(actual[i], expected[i])) continue;
      mismatches += 1;
      ADD_FAILURE() << row.catches << ": case " << n << ", value " << i << ": actual " << actual[i]
                    << " (" << std::hexfloat << actual[i] << "), expected " << std::defaultfloat
                    << expected[i] << " (" << std::hexfloat << expected[i] << ")"
                    << std::defaultfloat << describeMatrix("a", c.a) << describeMatrix("b", c.b)
                    << "\n  v: " << c.v.x << " " << c.v.y << " " << c.v.z << " " << c.v.w
                    << "; scalar " << c.scalar << ", max_iter " << c.max_iter;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PackedLanes,
    testing::Values(
        LaneCase{"Apply",
                 "a row group summed with another row's entries, or without its +0.0 start", 4,
                 [](const Case& c) { return valuesOf(c.a.apply(c.v)); },
                 [](const Case& c) { return valuesOf(modelApply(c.a, c.v)); }, 20000},
        LaneCase{"Mul", "a lane of a column taken from the wrong row or column of either operand",
                 16, [](const Case& c) { return valuesOf(c.a.mul(c.b)); },
                 [](const Case& c) { return valuesOf(modelMul(c.a, c.b)); }, 20000},
        LaneCase{"Transpose", "a pair or half exchanged wrongly in the 2x2 or 4x4 exchange", 16,
                 [](const Case& c) { return valuesOf(c.a.transpose()); },
                 [](const Case& c) { return valuesOf(modelTranspose(c.a)); }, 20000},
        LaneCase{"Det", "a shared 2x2 minor paired with the wrong minor or sign", 1,
                 [](const Case& c) { return valuesOf(c.a.det()); },
                 [](const Case& c) { return valuesOf(modelDet(c.a)); }, 20000},
        LaneCase{"NormalizeDet", "a lane left unscaled", 16,
                 [](const Case& c) { return valuesOf(c.a.normalizeDet()); },
                 [](const Case& c) { return valuesOf(modelNormalizeDet(c.a)); }, 20000},
        LaneCase{"Inverse",
                 "the transposed iteration or the carried-over product disagreeing with three "
                 "products per step, or the stop test seeing a different largest deviation",
                 16, [](const Case& c) { return valuesOf(c.a.inverse(c.scalar, c.max_iter)); },
                 [](const Case& c) { return valuesOf(modelInverse(c.a, c.scalar, c.max_iter)); },
                 5000},
        LaneCase{
            "InverseOfNearlyDiagonal", "the stop test of the inverse, where steps converge", 16,
            [](const Case& c) { return valuesOf(nearlyDiagonal(c.a).inverse(1e-10, 40)); },
            [](const Case& c) { return valuesOf(modelInverse(nearlyDiagonal(c.a), 1e-10, 40)); },
            5000},
        LaneCase{"Resonance", "a lane subtracted from the wrong transposed entry", 16,
                 [](const Case& c) { return valuesOf(kavren_kernel::computeResonance(c.a)); },
                 [](const Case& c) { return valuesOf(modelResonance(c.a)); }, 20000},
        LaneCase{
            "Projector", "a lane of I - projector_part out of place", 16,
            [](const Case& c) { return valuesOf(kavren_kernel::computeProjector(c.a, c.scalar)); },
            [](const Case& c) { return valuesOf(modelProjector(c.a, c.scalar)); }, 3000},
        LaneCase{"DeformedTensorProduct",
                 "the entry-wise term regrouped or taken from another entry", 16,
                 [](const Case& c) {
                   return valuesOf(kavren_kernel::deformedTensorProduct(c.a, c.b, c.scalar));
                 },
                 [](const Case& c) { return valuesOf(modelDeformed(c.a, c.b, c.scalar)); }, 20000}),
    test_support::CaseName());

}  // namespace
