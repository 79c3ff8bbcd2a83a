#!/usr/bin/env python3
"""Derives the bit patterns that exact_values.cpp expects, independently of the kernel.

The operations come from tests/reference/kernel_model.py: Python floats are IEEE 754 doubles, and
CPython rounds every operation on its own (it never fuses a product into a sum), so each
operation there is written once in the order that the kernel's contract states and evaluated
with plain floats. For the cases meant to catch a fused multiply-add or a changed grouping, the
script also evaluates that wrong variant (the model emulates the fused operation exactly with
fractions) and reports whether it would give other bits; every such case must be telling.

Run: python3 derive_expected.py; it prints the expected tables and exits non-zero when a case
meant to be telling is not.
"""

import pathlib
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "reference"))
from kernel_model import (DET_FUSION_PLACES, apply, bits32, bits64, cartesian3,  # noqa: E402
                          cordic_inv_sqrt, deformed, det, dot, from_rows, fs_distance, inverse,
                          mul, normalize, normalize_det, projector, resonance, s_from_w,
                          simd_dot4, simd_normalize3, w_from_distance)

# ----------------------------------------------------------------------------------------------
# The inputs, written in exact_values.cpp with the same hexadecimal literals.

H = float.fromhex
TWO_M26 = 2.0 ** -26
TWO_M27 = 2.0 ** -27

# Four matrices (row by row) that together catch a fusion at each of the forty places of the
# cofactor expansion where a product meets a sum: fusing any one place changes the determinant of
# at least one of them, and fusing all of them changes each (checked below).
DET_ROWS = [
    [["-0x1.a1b9294e95e95p+0", "0x1.df2ee583b6252p+0", "-0x1.59c9905f5c708p-1", "0x1.ededbab6fcc22p+0"],
     ["0x1.ec751d90d054cp+0", "-0x1.ec8b9e6198a15p+0", "-0x1.f04dc916cce1ap-1", "-0x1.2a802fb239f52p+0"],
     ["-0x1.81bdffa71b090p+0", "0x1.8ce6459a93d39p-1", "0x1.ef6ffbc56ce33p+0", "0x1.e915a86fd6860p+0"],
     ["-0x1.a8aa3eaedcb82p+0", "0x1.d6ff14b7597f4p-1", "0x1.e5201b43098c6p+0", "0x1.d0895ce806588p+0"]],
    [["-0x1.e92fbaec6d335p-1", "0x1.f84979cef2120p-1", "-0x1.932506e69b95ap+0", "0x1.32879d2ed1170p+0"],
     ["0x1.fb5346cae2214p-1", "-0x1.d91b4f91bd4eap+0", "0x1.7660fea896a5fp-1", "0x1.045d12bb75191p+0"],
     ["-0x1.4c985dcf5de7ap+0", "0x1.4c9f1b0a80a14p+0", "-0x1.e00d1f903579ep-1", "-0x1.a6d8f6d40b4c9p+0"],
     ["-0x1.3908462e44968p+0", "-0x1.173a265995747p+0", "-0x1.e1539e592b406p-1", "-0x1.f9e03ccffd383p+0"]],
    [["0x1.d174cc837f138p+0", "0x1.894d0844bfe76p+0", "-0x1.802fa2b6f96eep-1", "0x1.eba7620365adap-1"],
     ["0x1.76d0d3aad40b0p+0", "0x1.e123368b39d8ep+0", "-0x1.35de728a5f706p+0", "-0x1.47d5dd3fba390p+0"],
     ["0x1.76219d5e802e5p+0", "0x1.cad1e21769a46p+0", "-0x1.bed3ba1c21144p+0", "-0x1.84ce2ed4cb113p-1"],
     ["-0x1.f8ead22977fe7p+0", "-0x1.d7519a0216eeap+0", "-0x1.80ed68c6079e5p-1", "0x1.a083f71f395cep-1"]],
    [["0x1.f94a0d0aae2c8p+0", "0x1.ba9b27c5fb18ep-1", "0x1.0681cca24050cp-1", "-0x1.c54acc94068fcp-1"],
     ["0x1.9be5011ee51e5p+0", "0x1.892e28121f006p+0", "0x1.e8ac760340df4p-1", "-0x1.57677c3c13ad8p+0"],
     ["0x1.7e9a025911c06p+0", "0x1.33f68e57afae0p+0", "-0x1.77863f1aff1b0p-1", "-0x1.2820117eb2a50p+0"],
     ["-0x1.8e920b30bfae1p+0", "0x1.19a316a50a948p-1", "0x1.1b70de5c57f5ap+0", "-0x1.529249448138ep+0"]],
]
DET_MATRICES = [from_rows([[H(v) for v in row] for row in rows]) for rows in DET_ROWS]

# P: row 0 is the fused multiply-add trap, row 1 the order-of-summation trap, rows 2 and 3 taken
# from the first determinant matrix. Q: column 0 and column 1 are the two trap vectors, columns 2
# and 3 from the second determinant matrix.
FMA_VECTOR = [1.0 + TWO_M26, 1.0 + TWO_M27, 0.0, 0.0]
ORDER_VECTOR = [1e16, 1.0, -1e16, 1.0]
P_ROWS = [[-1.0, 1.0 + TWO_M27, 0.0, 0.0], [1.0, 1.0, 1.0, 1.0],
          [H(v) for v in DET_ROWS[0][2]], [H(v) for v in DET_ROWS[0][3]]]
P = from_rows(P_ROWS)
Q = FMA_VECTOR + ORDER_VECTOR + DET_MATRICES[1][8:16]

# A fused multiply-add can absorb either product of the first sum. With the traps above only the
# second product is inexact, so only its fusion shows; in the symmetric traps both products are
# inexact and either fusion leaves +-2^-54 (single precision: +-2^-24).
SYMMETRIC_A = [1.0 + TWO_M27, 1.0 + TWO_M27, 0.0, 0.0]
SYMMETRIC_B = [-(1.0 + TWO_M27), 1.0 + TWO_M27, 0.0, 0.0]

# A general matrix: neither diagonal nor symmetric, its diagonal dominant so that the inverse
# converges within its steps. Its inverse and the projector of its resonance catch a fused
# multiply-add in the inverse's sum of squares, which the inverse of pglScale(2, 3, 4) happens not
# to show.
GENERAL_ROWS = [
    ["0x1.0d53c47beb24ap+2", "0x1.06e5ed0f7cf04p-1", "0x1.d50053a113a6ep+0", "0x1.ae9c1cbc5eb22p+0"],
    ["-0x1.224bc9181c3p-4", "0x1.45857254d6e8ap+1", "0x1.966af206efafp-1", "0x1.d94e087aa47bp+0"],
    ["0x1.1562eae480978p-1", "-0x1.8fa3852b01678p-2", "0x1.bab688a72caacp+0", "0x1.27be80f346e38p-1"],
    ["0x1.231bcbea3f096p+0", "0x1.c063166f90744p-1", "-0x1.5adf6d9feca34p-1", "0x1.9e7e4af109ae1p+1"],
]
GENERAL = from_rows([[H(v) for v in row] for row in GENERAL_ROWS])
GENERAL_PROJECTOR_DELTA = 1e-3

SIMD_FMA = ([-1.0, 1.0 + 2.0 ** -12, 0.0, 0.0], [1.0 + 2.0 ** -11, 1.0 + 2.0 ** -12, 0.0, 0.0])
SIMD_SYMMETRIC = ([-(1.0 + 2.0 ** -12), 1.0 + 2.0 ** -12, 0.0, 0.0],
                  [1.0 + 2.0 ** -12, 1.0 + 2.0 ** -12, 0.0, 0.0])
SIMD_ORDER = ([2.0 ** 24, 1.0, -(2.0 ** 24), 1.0], [1.0, 1.0, 1.0, 1.0])

# ----------------------------------------------------------------------------------------------

failures = []


def telling(label, right, wrong):
    if right == wrong:
        failures.append(label)


def show(label, values, fmt=lambda v: "0x%016x" % bits64(v)):
    print(label)
    for i in range(0, len(values), 4):
        print("   ", ", ".join(fmt(v) for v in values[i:i + 4]) + ",")


fma_x = apply(P, FMA_VECTOR)
order_x = apply(P, ORDER_VECTOR)
telling("apply fma row", fma_x[0], apply(P, FMA_VECTOR, fused=True)[0])
show("apply(P, fma vector)", fma_x)
show("apply(P, order vector)", order_x)
assert bits64(fma_x[0]) == 0 and order_x[1] == 1.0

dots = [dot(ORDER_VECTOR, [1.0] * 4), dot(FMA_VECTOR, P_ROWS[0]), dot(SYMMETRIC_A, SYMMETRIC_B)]
telling("dot fma", dots[1], dot(FMA_VECTOR, P_ROWS[0], "right"))
for side in ("left", "right"):
    telling("dot symmetric " + side, dots[2], dot(SYMMETRIC_A, SYMMETRIC_B, side))
show("dot(order, ones), dot(fma vector, P row 0), dot(symmetric)", dots)

dets = [det(m) for m in DET_MATRICES]
for i, m in enumerate(DET_MATRICES):
    telling("det %d fully fused" % i, dets[i], det(m, frozenset(range(DET_FUSION_PLACES))))
for site in range(DET_FUSION_PLACES):
    if all(det(m, frozenset([site])) == dets[i] for i, m in enumerate(DET_MATRICES)):
        failures.append("det fused at place %d" % site)
show("det of the four matrices", dets)

product = mul(P, Q)
fused_product = mul(P, Q, fused=True)
telling("mul", product, fused_product)
show("mul(P, Q)", product)

scale = [2.0, 0, 0, 0, 0, 3.0, 0, 0, 0, 0, 4.0, 0, 0, 0, 0, 1.0]
show("inverse(pglScale(2, 3, 4), 1e-10, 15)", inverse(scale, 1e-10, 15)[0])

general_inverse, general_history = inverse(GENERAL, 0.0, 30)
assert general_history[-1] < 1e-12, "the general inverse must converge within its 30 steps"
telling("inverse(G) fused sum of squares", general_inverse,
        inverse(GENERAL, 0.0, 30, fused_norm_sq=True)[0])
telling("inverse(G) reciprocal start", general_inverse,
        inverse(GENERAL, 0.0, 30, reciprocal_start=True)[0])
show("inverse(G, 0, 30) after %d steps" % len(general_history), general_inverse)

general_projector = projector(resonance(GENERAL), GENERAL_PROJECTOR_DELTA)
telling("computeProjector(J(G)) fused sum of squares", general_projector,
        projector(resonance(GENERAL), GENERAL_PROJECTOR_DELTA, fused_norm_sq=True))
show("computeProjector(computeResonance(G), 1e-3)", general_projector)

# Column 3 of the translation by (1, 2, 3): the entries copied in, w 1; read through the index
# guard at run-time rows, which keeps the fatal-error path in the program's link.
show("pglTranslate(1, 2, 3), column 3", [1.0, 2.0, 3.0, 1.0])

show("normalize(3, 0, 0, 4)", normalize([3.0, 0.0, 0.0, 4.0]))

# 9 is the customary value; its Newton steps happen to round alike when fused. For 2 they do not.
telling("cordicInvSqrt(2)", cordic_inv_sqrt(2.0), cordic_inv_sqrt(2.0, fused=True))
show("cordicInvSqrt(9), cordicInvSqrt(2)", [cordic_inv_sqrt(9.0), cordic_inv_sqrt(2.0)])

simd = [simd_dot4(*SIMD_FMA), simd_dot4(*SIMD_ORDER), simd_dot4(*SIMD_SYMMETRIC)]
telling("simdDot4 fma", simd[0], simd_dot4(*SIMD_FMA, "right"))
for side in ("left", "right"):
    telling("simdDot4 symmetric " + side, simd[2], simd_dot4(*SIMD_SYMMETRIC, side))
telling("simdDot4 order", simd[1], simd_dot4(*SIMD_ORDER, reversed_lanes=True))
show("simdDot4: fma lanes, order lanes, symmetric lanes", simd, fmt=lambda q: "0x%08x" % bits32(q))

x, y = DET_MATRICES[0], DET_MATRICES[1]
deformed_values = deformed(x, y, 0.3)
telling("deformed fused", deformed_values, deformed(x, y, 0.3, "fused"))
telling("deformed regrouped", deformed_values, deformed(x, y, 0.3, "regrouped"))
show("deformedTensorProduct(D0, D1, 0.3)", deformed_values)

# The remaining operations, each once, on inputs of the tables above: row 0 of the first two
# determinant matrices as points, the first with w shrunk below W_EPS as a direction.
POINT_A = [H(v) for v in DET_ROWS[0][0]]
POINT_B = [H(v) for v in DET_ROWS[1][0]]
DIRECTION = POINT_A[:3] + [H("0x1.0c6f7a0b5ed8dp-21")]
R_METERS = 5838.4 * 1000
show("normalizeDet(D0)", normalize_det(DET_MATRICES[0]))
show("fsDistance(A, B), cartesian3(A), cartesian3(direction)",
     [fs_distance(POINT_A, POINT_B)] + cartesian3(POINT_A) + cartesian3(DIRECTION))
w_1km = w_from_distance(1000.0, R_METERS)
show("wFromDistance(1000, R), sFromW(that, R)", [w_1km, s_from_w(w_1km, R_METERS)])
show("simdNormalize3(symmetric trap A)", simd_normalize3(list(SIMD_SYMMETRIC[0])),
     fmt=lambda q: "0x%08x" % bits32(q))

if failures:
    print("not telling:", ", ".join(failures))
    sys.exit(1)
