#!/usr/bin/env python3
"""Writes reference_values.hpp: the expected results of the projective matrix tests.

The kernel's matrix operations come from tests/reference/kernel_model.py, which re-implements
them from their contracts, one IEEE 754 double operation at a time and in the stated order of
evaluation (Python floats are doubles, and CPython never fuses a multiply with an add). The tests
compare the kernel with these values bit for bit, so the kernel is checked against a second,
independent evaluation and not against its own output.
Where the contracts state a property of a result (a step count, a last-bit difference, a value
"about" some number), the script asserts it, so a reference that drifted from the contracts stops
here instead of producing a table.

    python3 reference_values.py           rewrites reference_values.hpp beside this script
    python3 reference_values.py --check   exits 1 when reference_values.hpp is not up to date
"""
import math
import pathlib
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "reference"))
from kernel_model import (INF, NAN, apply, bits64, deformed, det, diag, identity,  # noqa: E402
                          inverse, minor, mul, normalize_det, projector, projector_gram,
                          resonance, transpose)


def projector_steps(jc, delta):
    """The number of steps that the projector's inverse runs."""
    return len(inverse(projector_gram(jc, delta), delta, 8)[1])


def same(a, b):
    return all((math.isnan(p) and math.isnan(q)) or bits64(p) == bits64(q) for p, q in zip(a, b))


def all_nan(m):
    return all(math.isnan(e) for e in m)


# ---------------------------------------------------------------------------------------------
# The cases

values = []  # (name, comment, list of doubles or a double)


def emit(name, comment, value):
    values.append((name, comment, value))


# A general, non-symmetric, well-conditioned matrix: on it, exchanging the operands of any product
# of the inverse, or starting from the matrix instead of its transpose, changes the result.
GENERAL = [4.0, 1.0, 0.5, 1.0, 1.0, 3.0, 2.0, 0.0, 0.25, 1.0, 5.0, 1.0, 1.0, 0.0, 1.0, 2.0]
GENERAL_DELTA = 0.25

# Determinant of a matrix whose terms do not sum exactly: a reordered expansion or a fused product
# shows in the last bits.
DET_MATRIX = [-1.7, -6.1, 0.2, 6.7, -8.7, -8.1, 3.8, -7.5, -0.6, 5.0, -8.5, 3.0, -4.5, -9.0, -7.7, 1.2]
d = det(DET_MATRIX)
g = [DET_MATRIX[j * 4] for j in range(4)]
mm = [minor(DET_MATRIX, 0, j) for j in range(4)]
assert bits64(d) != bits64((g[0] * mm[0] - g[1] * mm[1]) + (g[2] * mm[2] - g[3] * mm[3]))
assert bits64(d) != bits64(det(transpose(DET_MATRIX)))  # expansion along a column instead of row 0
assert bits64(d) != bits64(g[0] * mm[0] - (g[1] * mm[1] - (g[2] * mm[2] - g[3] * mm[3])))
emit("kDetInput", "a general matrix, storage order", DET_MATRIX)
emit("kDetGeneral", "its determinant", d)

# Products whose entry (0, 0) shows the order of summation and the absence of a fused product:
# row 0 of a meets column 0 of b; the other rows and columns are the identity's.
sum_a, sum_b = identity(), identity()
sum_a[0] = sum_a[4] = sum_a[8] = sum_a[12] = 1.0
sum_b[0:4] = [1e16, 1.0, -1e16, 1.0]
sum_ab = mul(sum_a, sum_b)
assert sum_ab[0] == 1.0
emit("kMulSumOrderA", "row 0 = (1, 1, 1, 1)", sum_a)
emit("kMulSumOrderB", "column 0 = (1e16, 1, -1e16, 1)", sum_b)
emit("kMulSumOrder", "kMulSumOrderA.mul(kMulSumOrderB): entry (0, 0) is 1, not 2 or 0", sum_ab)
fma_a, fma_b = identity(), identity()
fma_a[0], fma_a[4] = -1.0, 1.0 + 2.0**-27
fma_b[0:4] = [1.0 + 2.0**-26, 1.0 + 2.0**-27, 0.0, 0.0]
fma_ab = mul(fma_a, fma_b)
assert bits64(fma_ab[0]) == 0
emit("kMulFusedA", "row 0 = (-1, 1 + 2^-27, 0, 0)", fma_a)
emit("kMulFusedB", "column 0 = (1 + 2^-26, 1 + 2^-27, 0, 0)", fma_b)
emit("kMulFused", "kMulFusedA.mul(kMulFusedB): entry (0, 0) is +0.0, not 2^-54", fma_ab)

# Normalisation.
k24 = math.pow(24.0, -0.25)
n234 = normalize_det(diag(2.0, 3.0, 4.0, 1.0))
assert abs(abs(det(n234)) - 1.0) < 1e-6 and abs(k24 - 0.45) < 0.01
emit("kNormalizedScale234", "normalizeDet(pglScale(2, 3, 4))", n234)
nm234 = normalize_det(diag(-2.0, 3.0, 4.0, 1.0))
assert det(nm234) < 0 and abs(det(nm234) + 1.0) < 1e-6
emit("kNormalizedScaleMinus234", "normalizeDet(pglScale(-2, 3, 4))", nm234)
assert det(diag(1e-15, 1.0, 1.0, 1.0)) == 1e-15
n15 = normalize_det(diag(1e-15, 1.0, 1.0, 1.0))
assert abs(math.log10(n15[5]) - 3.75) < 1e-9
emit("kNormalizedAtFloor", "normalizeDet(pglScale(1e-15, 1, 1)): |det| exactly at the floor", n15)

# Rotation about z: entries from the C library's cosine and sine, as the builder takes them.
emit("kCosHalf", "cos(0.5)", math.cos(0.5))
emit("kSinHalf", "sin(0.5)", math.sin(0.5))
c4, s4 = math.cos(math.pi / 4), math.sin(math.pi / 4)
r4 = [c4, s4, 0.0, 0.0, -s4, c4, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
emit("kRotateQuarterPiApplied", "pglRotateZ(pi/4) applied to (1, 0, 0, 1)",
     apply(r4, [1.0, 0.0, 0.0, 1.0]))
c2 = math.cos(math.pi / 2)
assert 0.0 < c2 < 1e-16 and math.sin(math.pi / 2) == 1.0
emit("kCosHalfPi", "cos(pi/2) of the double nearest pi/2: tiny and positive", c2)

# The inverse of pglScale(2, 3, 4) with delta 1e-10.
S234 = diag(2.0, 3.0, 4.0, 1.0)
x15, h15 = inverse(S234, 1e-10, 15)
assert len(h15) == 10
assert abs(h15[0] - 0.93) < 0.01 and abs(h15[5] - 0.11) < 0.01
assert 1e-8 < h15[8] < 1e-7 and h15[9] < 1e-14
x_max, h_max = inverse(S234, 1e-10, 2**32 - 1)
assert same(x_max, x15) and len(h_max) == 10
x9, _ = inverse(S234, 1e-10, 9)
assert not same(x9, x15)
assert 2e-8 < 1.0 - mul(S234, x9)[15] < 4e-8 and abs(1.0 - mul(S234, x15)[15]) < 2e-10
for i, want in ((0, 2.0), (5, 3.0), (10, 4.0), (15, 1.0)):
    assert abs(x15[i] - 1.0 / (want + 1e-10)) < 1e-15
x0, _ = inverse(S234, 1e-10, 0)
x0_recip, _ = inverse(S234, 1e-10, 0, reciprocal_start=True)
differs = [i for i in range(16) if bits64(x0[i]) != bits64(x0_recip[i])]
assert 5 in differs and abs(bits64(x0[5]) - bits64(x0_recip[5])) == 1
emit("kInverseScaleStart", "pglScale(2, 3, 4).inverse(1e-10, 0): the start iterate", x0)
emit("kInverseScaleStartByReciprocal",
     "the same start formed with a reciprocal: differs at entry (1, 1), data[5], in its last bit",
     x0_recip)
emit("kInverseScaleStep1", "pglScale(2, 3, 4).inverse(1e-10, 1)", inverse(S234, 1e-10, 1)[0])
emit("kInverseScaleStep9", "pglScale(2, 3, 4).inverse(1e-10, 9): one step short", x9)
emit("kInverseScaleFinal", "pglScale(2, 3, 4).inverse(1e-10, 15): ends after step 10", x15)

# The identity with delta 0.
xi7, hi7 = inverse(identity(), 0.0, 100)
assert len(hi7) == 7 and all(xi7[i] == float.fromhex("0x1.fffffffffffffp-1") for i in (0, 5, 10, 15))
xi6, _ = inverse(identity(), 0.0, 6)
assert all(5e-9 < 1.0 - xi6[i] < 5e-8 for i in (0, 5, 10, 15))
emit("kInverseIdentityStep6", "identity().inverse(0, 6): one step short", xi6)

# diag(1000, 1, 1, 1) with delta 0: unresolved in 15 steps, ends after step 25.
D1000 = diag(1000.0, 1.0, 1.0, 1.0)
xd15, hd15 = inverse(D1000, 0.0, 15)
assert len(hd15) == 15 and abs(hd15[-1] - 0.97) < 0.01
assert abs(xd15[0] - 1e-3) < 1e-6 and all(abs(xd15[i] - 3.2e-2) < 1e-3 for i in (5, 10, 15))
xd40, hd40 = inverse(D1000, 0.0, 40)
assert len(hd40) == 25
emit("kInverseDiag1000Step15", "diag(1000, 1, 1, 1).inverse(0, 15)", xd15)
emit("kInverseDiag1000Final", "diag(1000, 1, 1, 1).inverse(0, 40): ends after step 25", xd40)

# The general matrix.
xg0, _ = inverse(GENERAL, GENERAL_DELTA, 0)
xg2, _ = inverse(GENERAL, GENERAL_DELTA, 2)
xg, hg = inverse(GENERAL, GENERAL_DELTA, 200)
assert len(hg) < 200
emit("kInverseGeneralStart", "kGeneral.inverse(0.25, 0)", xg0)
emit("kInverseGeneralStep2", "kGeneral.inverse(0.25, 2)", xg2)
emit("kInverseGeneralFinal", "kGeneral.inverse(0.25, 200): converged after %d steps" % len(hg), xg)
emit("kGeneral", "a non-symmetric matrix, storage order", GENERAL)

# Degenerate inverses stated exactly by the contract: checked here, written out in the tests.
assert all_nan(inverse([0.0] * 16, 0.0, 1)[0]) and len(inverse([0.0] * 16, 0.0, 15)[1]) == 1
assert all_nan(inverse([0.0] * 16, 0.0, 0)[0]) and all_nan(inverse(identity(), -1.0, 15)[0])
assert all_nan(inverse(diag(1e-170, 1e-170, 1e-170, 1e-170), 0.0, 15)[0])
assert all_nan(inverse(identity(), NAN, 15)[0])
inf_at_4 = identity()
inf_at_4[4] = INF
start = inverse(inf_at_4, 0.0, 0)[0]
assert math.isnan(start[1]) and all(bits64(start[i]) == 0 for i in range(16) if i != 1)
assert all_nan(inverse(inf_at_4, 0.0, 1)[0])
xz, hz = inverse(diag(1e200, 1.0, 1.0, 1.0), 0.0, 15)
assert len(hz) == 15 and all(bits64(e) == 0 for e in xz)
xs, hs = inverse(diag(1.0, 1.0, 1.0, 0.0), 0.0, 15)
assert len(hs) == 15 and same(xs, diag(1.0, 1.0, 1.0, 0.0))

# Operators.
A16 = [float(i + 1) for i in range(16)]
J16 = resonance(A16)
assert J16 == [3.0 * ((i // 4) - (i % 4)) for i in range(16)]
ORTHO = [0.0, 1.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, -1.0, 0.0]
assert mul(ORTHO, transpose(ORTHO)) == identity()
p_ortho = projector(ORTHO, 1e-8)
assert projector_steps(ORTHO, 1e-8) == 7
assert all(abs(p_ortho[i] - 2e-8) < 1e-10 for i in (0, 5, 10, 15))
assert all(bits64(p_ortho[i]) == 0 for i in range(16) if i % 5 != 0)
pp = mul(p_ortho, p_ortho)
assert all(abs((p_ortho[i] - pp[i]) - 2e-8) < 1e-10 for i in (0, 5, 10, 15))
emit("kProjectorOrthogonal", "computeProjector(kOrthogonal, 1e-8)", p_ortho)
emit("kOrthogonal", "an orthogonal matrix, J J^T = I, storage order", ORTHO)

p_axis = projector(diag(1.0, 0.0, 0.0, 0.0), 0.0)
assert projector_steps(diag(1.0, 0.0, 0.0, 0.0), 0.0) == 8
assert same(p_axis, diag(0.0, 1.0, 1.0, 1.0)) and all(bits64(e) != bits64(-0.0) for e in p_axis)

p_weak = projector(diag(1.0, 0.1, 1.0, 1.0), 0.0)
assert projector_steps(diag(1.0, 0.1, 1.0, 1.0), 0.0) == 8
assert abs(p_weak[5] - 0.99) < 0.01 and all(abs(p_weak[i]) < 1e-15 for i in (0, 10, 15))
emit("kProjectorWeakAxis", "computeProjector(diag(1, 0.1, 1, 1), 0): the second axis unresolved",
     p_weak)

p_j16 = projector(J16, 1e-8)
assert projector_steps(J16, 1e-8) == 8
null_space = [0.3, -0.4, -0.1, 0.2, -0.4, 0.7, -0.2, -0.1,
              -0.1, -0.2, 0.7, -0.4, 0.2, -0.1, -0.4, 0.3]  # symmetric: rows equal columns
assert all(abs(p - q) < 1e-10 for p, q in zip(p_j16, null_space))
emit("kProjectorResonance16", "computeProjector(computeResonance(init(1..16)), 1e-8)", p_j16)

assert same(projector([0.0] * 16, 1e-8), identity()) and all_nan(projector([0.0] * 16, 0.0))
for dl in (0.0, 1e-8):
    assert same(projector(diag(1e100, 1.0, 1.0, 1.0), dl), identity())

nan_entry = identity()
nan_entry[6] = NAN
inf_entry = identity()
inf_entry[9] = INF
for jc, dl in ((nan_entry, 1e-8), (inf_entry, 1e-8), (identity(), NAN), (identity(), INF),
               (diag(1e200, 1.0, 1.0, 1.0), 0.0)):
    assert all_nan(projector(jc, dl))

# Infinite or NaN entries poison the entry-wise term even with epsilon 0.
x_inf = diag(INF, 1.0, 1.0, 1.0)
y_shift = identity()
y_shift[12] = 3.0
d_inf = deformed(x_inf, y_shift, 0.0)
assert mul(x_inf, y_shift)[0] == INF and math.isnan(d_inf[0])
assert all(math.isnan(d_inf[i]) for i in (0, 4, 8)) and d_inf[12] == INF
assert same([d_inf[i] for i in range(16) if i % 4 != 0],
            [mul(diag(2.0, 1.0, 1.0, 1.0), y_shift)[i] for i in range(16) if i % 4 != 0])
assert all_nan(deformed(diag(2.0, 1.0, 1.0, 1.0), y_shift, NAN))

# The entry-wise term's grouping: pick the first weight for which the other grouping changes the
# result, so the test tells the two apart.
DX = [1.1, -0.3, 2.7, 0.9, 0.7, 1.3, -1.9, 0.6, 2.3, 0.1, 1.7, -0.8, -0.5, 1.9, 0.4, 3.1]
DY = [0.6, 2.2, -1.4, 0.3, 1.7, -0.9, 0.8, 2.6, -0.2, 1.2, 0.5, 1.8, 2.9, -0.7, 1.6, 0.4]
for eps in (0.1, 0.3, 0.7, 1.3, 2.9, 1e-3):
    stated = deformed(DX, DY, eps)
    if not same(stated, deformed(DX, DY, eps, variant="regrouped")):
        break
else:
    raise AssertionError("no weight tells the groupings apart")
emit("kDeformedX", "x of the grouping case", DX)
emit("kDeformedY", "y of the grouping case", DY)
emit("kDeformedEpsilon", "its weight", eps)
emit("kDeformedGrouped", "deformedTensorProduct(x, y, epsilon), (epsilon * x) * y", stated)
emit("kDeformedOtherGrouping", "the same with epsilon * (x * y): must not come out",
     deformed(DX, DY, eps, variant="regrouped"))


# ---------------------------------------------------------------------------------------------
# Output

def literal(v):
    if math.isnan(v):
        return "kNaN"
    if math.isinf(v):
        return "kInf" if v > 0 else "-kInf"
    return v.hex()


def render():
    lines = [
        "// Generated by reference_values.py from an independent evaluation of the matrix",
        "// operations; do not edit. Regenerate with: python3 reference_values.py",
        "#pragma once",
        "",
        "#include <array>",
        "#include <limits>",
        "",
        "namespace kavren_matrices_reference {",
        "",
        "// clang-format off",
        "// Four entries a line: one column of a matrix, or one point.",
        "inline constexpr double kInf = std::numeric_limits<double>::infinity();",
        "inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();",
        "",
    ]
    for name, comment, value in values:
        lines.append("// " + comment)
        if isinstance(value, list):
            lines.append("inline constexpr std::array<double, %d> %s = {" % (len(value), name))
            for i in range(0, len(value), 4):
                lines.append("    " + ", ".join(literal(v) for v in value[i:i + 4]) + ",")
            lines.append("};")
        else:
            lines.append("inline constexpr double %s = %s;" % (name, literal(value)))
        lines.append("")
    lines.append("// clang-format on")
    lines.append("")
    lines.append("}  // namespace kavren_matrices_reference")
    return "\n".join(lines) + "\n"


target = pathlib.Path(__file__).with_name("reference_values.hpp")
text = render()
if "--check" in sys.argv[1:]:
    if not target.exists() or target.read_text() != text:
        sys.stderr.write("reference_values.hpp is not what reference_values.py generates\n")
        sys.exit(1)
else:
    target.write_text(text)
