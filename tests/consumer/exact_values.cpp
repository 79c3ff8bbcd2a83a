// The kernel's exact results, compiled as a consumer compiles it.
//
// run_consumer.sh builds this program together with a fresh copy of kavren_kernel.cpp under each
// compiler and flag set; CMakeLists.txt builds it once more through the kavren::kernel target, and
// cmake_consumer.cmake in a parent project for each way another project takes the kernel.
// Every kernel call of the table must give the bit patterns written here, whatever the flags: the
// header's inline operations (HomVec4::dot, PGL4::det, simdDot4) are compiled in this translation
// unit with this program's flags, the others in kavren_kernel.cpp with the same flags. The
// expected patterns come from derive_expected.py, which evaluates each operation in its stated
// order with one rounding per operation and checks that a fused multiply-add or a changed grouping
// would give other bits for the cases that are meant to catch one.
//
// The program also reports how its own flags treat a plain a * b + c (the contraction probe):
// KAVREN_CONSUMER_EXPECT_FUSION=1 demands that it be fused, so that a pass under
// -march=x86-64-v3 -ffp-contract=fast shows the kernel resisting a compiler that does fuse, and,
// for a build that takes the kernel through CMake or pkg-config, that nothing of kavren's turned
// the program's own contraction off; KAVREN_CONSUMER_EXPECT_FUSION=0 demands that it be rounded
// twice, for the flags that do not fuse.
//
// Exit status 0 when every value and the probe are as expected, 1 otherwise; one line per
// mismatch on standard error.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kavren_kernel/kavren_kernel.hpp"

#ifndef KAVREN_CONSUMER_EXPECT_FUSION
#error "define KAVREN_CONSUMER_EXPECT_FUSION to 1 or 0"
#endif

#ifdef KAVREN_CONSUMER_LOCAL_PANIC
// The builds of run_consumer.sh compile the kernel's source alone, without the fatal-error
// library and its libbacktrace, so they bring these four entry points instead (the CMake consumer
// links the real ones). No call of the table reaches an index guard; if one did, the process
// still ends with the message.
namespace fatal_error {

void panic(std::string_view message, const ErrorTrace*) noexcept {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

void panicIndexOutOfBounds(std::size_t index, std::size_t len) noexcept {
  std::fprintf(stderr, "panic: index out of bounds: index %zu, len %zu\n", index, len);
  std::abort();
}

void panicIntegerOverflow() noexcept {
  panic("integer overflow");
}

void unreachable() noexcept {
  panic("reached unreachable code");
}

}  // namespace fatal_error
#endif

namespace {

using kavren_kernel::HomVec4;
using kavren_kernel::PGL4;
using kavren_kernel::RowMajor4x4;
using kavren_kernel::SimdVec4;

// ---------------------------------------------------------------------------------------------
// Inputs, the same literals as in derive_expected.py.

constexpr double kOnePlus2m26 = 1.0 + 0x1p-26;
constexpr double kOnePlus2m27 = 1.0 + 0x1p-27;

// The product (1 + 2^-27)^2 = 1 + 2^-26 + 2^-54 rounds to 1 + 2^-26, which the first product
// cancels to +0.0; fused, the 2^-54 survives.
constexpr HomVec4 kFmaVector = HomVec4::init(kOnePlus2m26, kOnePlus2m27, 0.0, 0.0);
constexpr std::array<double, 4> kFmaRow = {-1.0, kOnePlus2m27, 0.0, 0.0};

// Summed left to right against ones: 1e16 + 1 rounds to 1e16, so the result is 1; the exact sum
// is 2, and pairwise or reverse summation gives 0 or 2.
constexpr HomVec4 kOrderVector = HomVec4::init(1e16, 1.0, -1e16, 1.0);
constexpr std::array<double, 4> kOnesRow = {1.0, 1.0, 1.0, 1.0};

// Together these four matrices catch a fusion at each of the forty places of the cofactor
// expansion where a product meets a sum: fusing any one place changes at least one determinant.
constexpr std::array<RowMajor4x4, 4> kDetRows = {{
    {{{-0x1.a1b9294e95e95p+0, 0x1.df2ee583b6252p+0, -0x1.59c9905f5c708p-1, 0x1.ededbab6fcc22p+0},
      {0x1.ec751d90d054cp+0, -0x1.ec8b9e6198a15p+0, -0x1.f04dc916cce1ap-1, -0x1.2a802fb239f52p+0},
      {-0x1.81bdffa71b090p+0, 0x1.8ce6459a93d39p-1, 0x1.ef6ffbc56ce33p+0, 0x1.e915a86fd6860p+0},
      {-0x1.a8aa3eaedcb82p+0, 0x1.d6ff14b7597f4p-1, 0x1.e5201b43098c6p+0, 0x1.d0895ce806588p+0}}},
    {{{-0x1.e92fbaec6d335p-1, 0x1.f84979cef2120p-1, -0x1.932506e69b95ap+0, 0x1.32879d2ed1170p+0},
      {0x1.fb5346cae2214p-1, -0x1.d91b4f91bd4eap+0, 0x1.7660fea896a5fp-1, 0x1.045d12bb75191p+0},
      {-0x1.4c985dcf5de7ap+0, 0x1.4c9f1b0a80a14p+0, -0x1.e00d1f903579ep-1, -0x1.a6d8f6d40b4c9p+0},
      {-0x1.3908462e44968p+0, -0x1.173a265995747p+0, -0x1.e1539e592b406p-1,
       -0x1.f9e03ccffd383p+0}}},
    {{{0x1.d174cc837f138p+0, 0x1.894d0844bfe76p+0, -0x1.802fa2b6f96eep-1, 0x1.eba7620365adap-1},
      {0x1.76d0d3aad40b0p+0, 0x1.e123368b39d8ep+0, -0x1.35de728a5f706p+0, -0x1.47d5dd3fba390p+0},
      {0x1.76219d5e802e5p+0, 0x1.cad1e21769a46p+0, -0x1.bed3ba1c21144p+0, -0x1.84ce2ed4cb113p-1},
      {-0x1.f8ead22977fe7p+0, -0x1.d7519a0216eeap+0, -0x1.80ed68c6079e5p-1, 0x1.a083f71f395cep-1}}},
    {{{0x1.f94a0d0aae2c8p+0, 0x1.ba9b27c5fb18ep-1, 0x1.0681cca24050cp-1, -0x1.c54acc94068fcp-1},
      {0x1.9be5011ee51e5p+0, 0x1.892e28121f006p+0, 0x1.e8ac760340df4p-1, -0x1.57677c3c13ad8p+0},
      {0x1.7e9a025911c06p+0, 0x1.33f68e57afae0p+0, -0x1.77863f1aff1b0p-1, -0x1.2820117eb2a50p+0},
      {-0x1.8e920b30bfae1p+0, 0x1.19a316a50a948p-1, 0x1.1b70de5c57f5ap+0, -0x1.529249448138ep+0}}},
}};

// P: the two trap rows over rows 2 and 3 of the first determinant matrix.
constexpr PGL4 kP = PGL4::fromRowMajor({kFmaRow, kOnesRow, kDetRows[0][2], kDetRows[0][3]});

// Q: the two trap vectors as columns 0 and 1, columns 2 and 3 those of the second determinant
// matrix; so column c of P * Q repeats P.apply of column c.
constexpr PGL4 kQ = [] {
  PGL4 q = PGL4::fromRowMajor(kDetRows[1]);
  const std::array<double, 4> fma = {kFmaVector.x, kFmaVector.y, kFmaVector.z, kFmaVector.w};
  const std::array<double, 4> order = {kOrderVector.x, kOrderVector.y, kOrderVector.z,
                                       kOrderVector.w};
  for (std::size_t row = 0; row < 4; ++row) {
    q.set(row, 0, fma[row]);
    q.set(row, 1, order[row]);
  }
  return q;
}();

// A general matrix: neither diagonal nor symmetric, its diagonal dominant so that the inverse
// converges (in 10 steps). Its inverse and the projector of its resonance catch a fused
// multiply-add in the inverse's sum of squares, which the inverse of pglScale(2, 3, 4) happens not
// to show. The projector's values are the bits of its 8 steps, which
// for this full-rank resonance have not converged to the projector's limit.
constexpr RowMajor4x4 kGeneralRows = {{
    {0x1.0d53c47beb24ap+2, 0x1.06e5ed0f7cf04p-1, 0x1.d50053a113a6ep+0, 0x1.ae9c1cbc5eb22p+0},
    {-0x1.224bc9181c3p-4, 0x1.45857254d6e8ap+1, 0x1.966af206efafp-1, 0x1.d94e087aa47bp+0},
    {0x1.1562eae480978p-1, -0x1.8fa3852b01678p-2, 0x1.bab688a72caacp+0, 0x1.27be80f346e38p-1},
    {0x1.231bcbea3f096p+0, 0x1.c063166f90744p-1, -0x1.5adf6d9feca34p-1, 0x1.9e7e4af109ae1p+1},
}};

// The remaining operations take row 0 of the first two determinant matrices as points, the first
// also with w shrunk below W_EPS (5e-7), as a direction.
constexpr HomVec4 kPointA =
    HomVec4::init(kDetRows[0][0][0], kDetRows[0][0][1], kDetRows[0][0][2], kDetRows[0][0][3]);
constexpr HomVec4 kPointB =
    HomVec4::init(kDetRows[1][0][0], kDetRows[1][0][1], kDetRows[1][0][2], kDetRows[1][0][3]);
constexpr HomVec4 kDirection = HomVec4::init(kPointA.x, kPointA.y, kPointA.z, 5e-7);

// A fused multiply-add may absorb either product of a first sum; in the trap above only the second
// product is inexact. Here both are, and either fusion leaves +-2^-54 where rounding gives +0.0.
constexpr HomVec4 kSymmetricA = HomVec4::init(kOnePlus2m27, kOnePlus2m27, 0.0, 0.0);
constexpr std::array<double, 4> kSymmetricB = {-kOnePlus2m27, kOnePlus2m27, 0.0, 0.0};

// Single precision: (1 + 2^-12)^2 rounds to 1 + 2^-11 (a tie, to even), which lane 0 cancels;
// and 2^24 + 1 rounds to 2^24, so lane order gives 1 where reverse order gives 2.
constexpr SimdVec4 kSimdFmaA = {-1.0f, 1.0f + 0x1p-12f, 0.0f, 0.0f};
constexpr SimdVec4 kSimdFmaB = {1.0f + 0x1p-11f, 1.0f + 0x1p-12f, 0.0f, 0.0f};
constexpr SimdVec4 kSimdOrderA = {0x1p24f, 1.0f, -0x1p24f, 1.0f};
constexpr SimdVec4 kSimdOnes = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr SimdVec4 kSimdSymmetricA = {-(1.0f + 0x1p-12f), 1.0f + 0x1p-12f, 0.0f, 0.0f};
constexpr SimdVec4 kSimdSymmetricB = {1.0f + 0x1p-12f, 1.0f + 0x1p-12f, 0.0f, 0.0f};

// ---------------------------------------------------------------------------------------------
// Expected bit patterns (derive_expected.py).

constexpr std::array<std::uint64_t, 3> kDotBits = {0x3ff0000000000000, 0x0000000000000000,
                                                   0x0000000000000000};
constexpr std::array<std::uint64_t, 4> kDetBits = {0xbfe145b1114bf400, 0xbfa4c93c1f5f4528,
                                                   0xbfdb44f3f7b6cacc, 0x400613eaf532a202};

// Constant evaluation rounds every operation on its own too, so the compiler's own evaluation of
// the inline operations must agree with the table.
static_assert(std::bit_cast<std::uint64_t>(kOrderVector.dot(HomVec4::init(1, 1, 1, 1))) ==
              kDotBits[0]);
static_assert(std::bit_cast<std::uint64_t>(kFmaVector.dot(HomVec4::init(-1, kOnePlus2m27, 0, 0))) ==
              kDotBits[1]);
static_assert(std::bit_cast<std::uint64_t>(kSymmetricA.dot(HomVec4::init(-kOnePlus2m27,
                                                                         kOnePlus2m27, 0, 0))) ==
              kDotBits[2]);
static_assert(std::bit_cast<std::uint64_t>(PGL4::fromRowMajor(kDetRows[0]).det()) == kDetBits[0]);
static_assert(std::bit_cast<std::uint64_t>(PGL4::fromRowMajor(kDetRows[1]).det()) == kDetBits[1]);
static_assert(std::bit_cast<std::uint64_t>(PGL4::fromRowMajor(kDetRows[2]).det()) == kDetBits[2]);
static_assert(std::bit_cast<std::uint64_t>(PGL4::fromRowMajor(kDetRows[3]).det()) == kDetBits[3]);

// ---------------------------------------------------------------------------------------------
// Opaque inputs: a volatile round trip per value, so that no call is folded on constants and the
// arithmetic runs as the flags compile it.

double opaque(double value) {
  volatile double slot = value;
  return slot;
}

float opaque(float value) {
  volatile float slot = value;
  return slot;
}

HomVec4 opaque(HomVec4 v) {
  return HomVec4::init(opaque(v.x), opaque(v.y), opaque(v.z), opaque(v.w));
}

PGL4 opaque(PGL4 m) {
  for (double& entry : m.data) entry = opaque(entry);
  return m;
}

SimdVec4 opaque(SimdVec4 v) {
  return kavren_kernel::f32x4(opaque(v[0]), opaque(v[1]), opaque(v[2]), opaque(v[3]));
}

std::size_t opaque(std::size_t value) {
  volatile std::size_t slot = value;
  return slot;
}

HomVec4 rowVector(const std::array<double, 4>& row) {
  return opaque(HomVec4::init(row[0], row[1], row[2], row[3]));
}

std::uint64_t bits(double value) {
  return std::bit_cast<std::uint64_t>(value);
}
std::uint64_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

void writeBits(HomVec4 v, std::uint64_t* out) {
  out[0] = bits(v.x);
  out[1] = bits(v.y);
  out[2] = bits(v.z);
  out[3] = bits(v.w);
}

void writeBits(const PGL4& m, std::uint64_t* out) {
  for (std::size_t i = 0; i < 16; ++i) out[i] = bits(m.data[i]);
}

// ---------------------------------------------------------------------------------------------
// The table: each case computes `count` values (doubles as 64-bit patterns, floats as 32-bit
// ones) and names value i as "{label}[i]".

struct Case {
  const char* label;
  std::size_t count;
  std::array<std::uint64_t, 16> expected;
  void (*compute)(std::uint64_t* actual);
};

const Case kCases[] = {
    {"apply(P, fused trap (1+2^-26, 1+2^-27, 0, 0))",
     4,
     {0x0000000000000000, 0x4000000003000000, 0xbfe7695ba42e475a, 0xbfe7a55693fd52dd},
     [](std::uint64_t* out) { writeBits(opaque(kP).apply(opaque(kFmaVector)), out); }},
    {"apply(P, order trap (1e16, 1, -1e16, 1))",
     4,
     {0xc341c37937e07fff, 0x3ff0000000000000, 0xc35e92727be5152e, 0xc35f908ff36630c8},
     [](std::uint64_t* out) { writeBits(opaque(kP).apply(opaque(kOrderVector)), out); }},
    {"dot of the order, fused and symmetric traps",
     3,
     {kDotBits[0], kDotBits[1], kDotBits[2]},
     [](std::uint64_t* out) {
       out[0] = bits(opaque(kOrderVector).dot(rowVector(kOnesRow)));
       out[1] = bits(opaque(kFmaVector).dot(rowVector(kFmaRow)));
       out[2] = bits(opaque(kSymmetricA).dot(rowVector(kSymmetricB)));
     }},
    {"det of the four fusion-sensitive matrices",
     4,
     {kDetBits[0], kDetBits[1], kDetBits[2], kDetBits[3]},
     [](std::uint64_t* out) {
       for (std::size_t i = 0; i < 4; ++i)
         out[i] = bits(opaque(PGL4::fromRowMajor(kDetRows[i])).det());
     }},
    {"mul(P, Q).data",
     16,
     {0x0000000000000000, 0x4000000003000000, 0xbfe7695ba42e475a, 0xbfe7a55693fd52dd,
      0xc341c37937e07fff, 0x3ff0000000000000, 0xc35e92727be5152e, 0xc35f908ff36630c8,
      0x400272ac329267c4, 0xc005c527343804fe, 0xbfe5779a1cf4b17a, 0xbfc94d9f53eebb60,
      0xbfc7154529682dd0, 0xbff69d483b9c254c, 0xc01ff36bee217777, 0xc01f10f503cc9fbc},
     [](std::uint64_t* out) { writeBits(opaque(kP).mul(opaque(kQ)), out); }},
    {"pglScale(2, 3, 4).inverse(1e-10, 15).data",
     16,
     {0x3fdffffffff920c8, 0, 0, 0, 0, 0x3fd5555555524776, 0, 0, 0, 0, 0x3fcffffffffc9063, 0, 0, 0,
      0, 0x3feffffffff24187},
     [](std::uint64_t* out) {
       const PGL4 scale = kavren_kernel::pglScale(opaque(2.0), opaque(3.0), opaque(4.0));
       writeBits(scale.inverse(opaque(1e-10), 15), out);
     }},
    {"G.inverse(0, 30).data",
     16,
     {0x3fd25294a49a7b1d, 0x3fbcb14f5fa5bb9d, 0xbf93cdbe030d6827, 0xbfc144223036c70c,
      0xbfb58f8c5e6f197f, 0x3fd8a5c12fc3a78a, 0x3fc088f0a8dbb581, 0xbfa858898f8baba2,
      0xbfd230379ff6d11f, 0xbfd831c56672bc34, 0x3fdec6cc758d35ce, 0x3fd35e8287c47a31,
      0xbfa990a61cccda9c, 0xbfcaf71b93172ec2, 0xbfc3226225498ea6, 0x3fd687e0069671eb},
     [](std::uint64_t* out) {
       writeBits(opaque(PGL4::fromRowMajor(kGeneralRows)).inverse(opaque(0.0), 30), out);
     }},
    {"computeProjector(computeResonance(G), 1e-3).data",
     16,
     {0x3fe42bd30d9da592, 0xbfd528d793d38c8d, 0x3f54f064cb91c540, 0x3fd67f1c514e0d9c,
      0xbfd528d793d38c8e, 0x3fe22e4ccc16e249, 0xbfd44f22ffdc2874, 0x3fc802ef78a52274,
      0x3f54f064cb91c500, 0xbfd44f22ffdc2874, 0x3fd04b83c7a56bd8, 0xbfd31347295929af,
      0x3fd67f1c514e0d9d, 0x3fc802ef78a52274, 0xbfd31347295929af, 0x3fe184cbf55116c4},
     [](std::uint64_t* out) {
       const PGL4 resonance =
           kavren_kernel::computeResonance(opaque(PGL4::fromRowMajor(kGeneralRows)));
       writeBits(kavren_kernel::computeProjector(resonance, opaque(1e-3)), out);
     }},
    // Indices known only at run time keep the index guard, and so the fatal-error path it calls,
    // in the program: its link must find that path's libraries, libbacktrace included.
    {"pglTranslate(1, 2, 3).get(row, 3) at run-time rows",
     4,
     {0x3ff0000000000000, 0x4000000000000000, 0x4008000000000000, 0x3ff0000000000000},
     [](std::uint64_t* out) {
       const PGL4 translation = kavren_kernel::pglTranslate(opaque(1.0), opaque(2.0), opaque(3.0));
       for (std::size_t row = 0; row < 4; ++row) out[row] = bits(translation.get(opaque(row), 3));
     }},
    {"(3, 0, 0, 4).normalize()",
     4,
     {0x3fe3333333333333, 0x0000000000000000, 0x0000000000000000, 0x3fe999999999999a},
     [](std::uint64_t* out) { writeBits(opaque(HomVec4::init(3, 0, 0, 4)).normalize(), out); }},
    {"cordicInvSqrt(9), cordicInvSqrt(2)",
     2,
     {0x3fd555555554cef5, 0x3fe6a09e667f3b79},
     [](std::uint64_t* out) {
       out[0] = bits(kavren_kernel::cordicInvSqrt(opaque(9.0)));
       out[1] = bits(kavren_kernel::cordicInvSqrt(opaque(2.0)));
     }},
    {"simdDot4 of the fused, order and symmetric traps",
     3,
     {0x00000000, 0x3f800000, 0x00000000},
     [](std::uint64_t* out) {
       out[0] = bits(kavren_kernel::simdDot4(opaque(kSimdFmaA), opaque(kSimdFmaB)));
       out[1] = bits(kavren_kernel::simdDot4(opaque(kSimdOrderA), opaque(kSimdOnes)));
       out[2] = bits(kavren_kernel::simdDot4(opaque(kSimdSymmetricA), opaque(kSimdSymmetricB)));
     }},
    {"deformedTensorProduct(D0, D1, 0.3).data",
     16,
     {0x400332769e0ec734, 0xbfdf318cc121b64a, 0xc000716b0d1437d8, 0xbff936de3eef9910,
      0xc01dfb2a2cb0296a, 0x401a1e250e811cd3, 0xc0017881f674869b, 0xc009373d00dd17c0,
      0x40089d3d92980c6f, 0xc005268a89f31801, 0xbff37181efb30052, 0xbfe76d99fec4e83e,
      0xc0006ee4818c5a79, 0x400f2b191493c3d8, 0xc021de6ae3f62bc1, 0xc021af413ac9e098},
     [](std::uint64_t* out) {
       writeBits(kavren_kernel::deformedTensorProduct(opaque(PGL4::fromRowMajor(kDetRows[0])),
                                                      opaque(PGL4::fromRowMajor(kDetRows[1])),
                                                      opaque(0.3)),
                 out);
     }},
    {"normalizeDet(D0).data",
     16,
     {0xbffe7590cfb4bc6a, 0x4001f44ec8ad8f0f, 0xbffc2094836f3505, 0xbffef7254f7162a1,
      0x40017869cfe3f735, 0xc001f520d0bbbc7b, 0x3fecf0da0dc71a1b, 0x3ff12c00b4775307,
      0xbfe936c028589f16, 0xbff218351cf853b9, 0x4002101ef1a1b554, 0x4001afdfe383b857,
      0x40020209e028bee9, 0xbff5c40f3e8b91bc, 0x4001d4d3c7ca7a33, 0x4000efb5e050553d},
     [](std::uint64_t* out) {
       writeBits(opaque(PGL4::fromRowMajor(kDetRows[0])).normalizeDet(), out);
     }},
    {"fsDistance(A, B), A.cartesian3(), direction.cartesian3()",
     7,
     {0x3fe02a869f658aa3, 0xbfeb101ac022ecb4, 0x3fef0b70eaee0eca, 0xbfd66704d8d4de0b,
      0xbfe44a5f21767ef9, 0x3fe7469f784f9e22, 0xbfd0cbd9f26b0b48},
     [](std::uint64_t* out) {
       out[0] = bits(kavren_kernel::fsDistance(opaque(kPointA), opaque(kPointB)));
       const std::array<double, 3> point = opaque(kPointA).cartesian3();
       const std::array<double, 3> direction = opaque(kDirection).cartesian3();
       for (std::size_t i = 0; i < 3; ++i) {
         out[1 + i] = bits(point[i]);
         out[4 + i] = bits(direction[i]);
       }
     }},
    {"wFromDistance(1000, R), sFromW(that, R)",
     2,
     {0x3feffffffe07ff85, 0x408f3ffffc08d7d8},
     [](std::uint64_t* out) {
       const double radius = opaque(kavren_kernel::R_TALUNE_KM * 1000);
       const double w = kavren_kernel::wFromDistance(opaque(1000.0), radius);
       out[0] = bits(w);
       out[1] = bits(kavren_kernel::sFromW(w, radius));
     }},
    {"simdNormalize3(symmetric trap A)",
     4,
     {0xbf3504f4, 0x3f3504f4, 0x00000000, 0x00000000},
     [](std::uint64_t* out) {
       const SimdVec4 unit = kavren_kernel::simdNormalize3(opaque(kSimdSymmetricA));
       for (std::size_t i = 0; i < 4; ++i) out[i] = bits(unit[i]);
     }},
};

// a * b + c exactly as written, with this program's flags: contracted to one fused operation only
// where they allow it and the target has the instruction.
double plainMulAdd(double a, double b, double c) {
  return a * b + c;
}

}  // namespace

int main() {
  int mismatches = 0;
  std::size_t values = 0;
  for (const Case& c : kCases) {
    std::array<std::uint64_t, 16> actual{};
    c.compute(actual.data());
    for (std::size_t i = 0; i < c.count; ++i) {
      values += 1;
      if (actual[i] == c.expected[i]) continue;
      mismatches += 1;
      std::fprintf(stderr, "mismatch: %s[%zu]: expected 0x%016llx, got 0x%016llx\n", c.label, i,
                   static_cast<unsigned long long>(c.expected[i]),
                   static_cast<unsigned long long>(actual[i]));
    }
  }

  const double probe =
      plainMulAdd(opaque(kOnePlus2m27), opaque(kOnePlus2m27), opaque(-kOnePlus2m26));
  const bool fused = probe != 0.0;
  std::printf("contraction probe: a * b + c %s in this program\n",
              fused ? "is fused" : "is rounded twice");
  if (fused != (KAVREN_CONSUMER_EXPECT_FUSION != 0)) {
    mismatches += 1;
    std::fprintf(stderr, "%s\n",
                 fused ? "probe: this program's own a * b + c was fused, though these flags "
                         "were not to fuse it"
                       : "probe: this program's own a * b + c was not fused: either these flags "
                         "cannot show that the kernel resists fusion, or an option of the "
                         "kernel's build (-ffp-contract=off) reached this program");
  }

  std::printf("%zu values checked, %d mismatches (%s)\n", values, mismatches, __VERSION__);
  return mismatches == 0 ? 0 : 1;
}
