#!/usr/bin/env python3
"""Recomputes the non-trivial expected values of the point, metric and numeric tests.

The operations come from tests/reference/kernel_model.py, which writes each one out in the
kernel's order of operations with plain Python floats (IEEE doubles, never fused) and models
single precision by rounding each double result to float. Arc cosine and cosine come from the C
library, as in the kernel; the tests allow them one ulp.

Run: python3 reference_values.py
"""
import math
import pathlib
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "reference"))
from kernel_model import (cartesian3, cordic_inv_sqrt, dot, f32, fs_distance, norm,  # noqa: E402
                          normalize, s_from_w, same_point_cosine, simd_dot4, simd_normalize3,
                          w_from_distance)


def show(label, values):
    if not isinstance(values, (tuple, list)):
        values = (values,)
    print(f"{label}: " + ", ".join(float.hex(v) for v in values))


def main():
    show("norm (1.9, 0.8, 2.2, 3.3)", norm((1.9, 0.8, 2.2, 3.3)))
    show("dot (1.5, 1.6, 2.1, 3.2).(3.1, 1.5, 2.7, 2.2)",
         dot((1.5, 1.6, 2.1, 3.2), (3.1, 1.5, 2.7, 2.2)))
    show("cartesian3 (3, 7, 0, 10)", cartesian3((3.0, 7.0, 0.0, 10.0)))
    below = math.nextafter(1e-6, 0.0)
    show("w just below 1e-6", below)
    show("cartesian3 (1, 2, 3, below)", cartesian3((1.0, 2.0, 3.0, below)))
    show("cartesian3 (3, 4, 0, 1e-7)", cartesian3((3.0, 4.0, 0.0, 1e-7)))
    show("cartesian3 (1e-7, 2e-7, 3e-7, 1e-7)", cartesian3((1e-7, 2e-7, 3e-7, 1e-7)))
    show("cartesian3 (1, 2, 3, 2^-1074)", cartesian3((1.0, 2.0, 3.0, 2.0**-1074)))
    show("cartesian3 (1, -2, 3, inf)", cartesian3((1.0, -2.0, 3.0, math.inf)))
    print("sqrt(1e-15 * 1e-15) == 1e-15:", math.sqrt(1e-15 * 1e-15) == 1e-15)
    show("normalize (3, 1, 1, 1)", normalize((3.0, 1.0, 1.0, 1.0)))
    show("normalize (3, 0, 0, 4)", normalize((3.0, 0.0, 0.0, 4.0)))
    q = (1.1, 2.0, 1.7, 3.9)
    show("cosine of (1.1, 2.0, 1.7, 3.9) with itself", same_point_cosine(q, q))
    q = (0.3, 0.2, 2.4, 1.7)
    show("cosine of (0.3, 0.2, 2.4, 1.7) with itself", same_point_cosine(q, q))
    show("  divided twice", abs(dot(q, q)) / norm(q) / norm(q))
    show("1 - 0x1.999999999999ap-2", 1.0 - float.fromhex("0x1.999999999999ap-2"))
    show("3 / 5", 3.0 / 5.0)

    c = 1.0 / math.sqrt(2.0)
    show("normalised (1, 0, 0, 1), x", c)
    show("fs of it against its negation", fs_distance((c, 0, 0, c), (-c, 0, 0, -c)))
    show("fs (1, 0, 0, 0) vs it", fs_distance((1, 0, 0, 0), (c, 0, 0, c)))
    show("fs (1, 0, 0, 0) vs (-1, 1, 0, 0)", fs_distance((1, 0, 0, 0), (-1, 1, 0, 0)))
    p = (0.1, 0.2, 0.3, 0.4)
    show("fs p p, p -p, p 2p", (fs_distance(p, p), fs_distance(p, tuple(-x for x in p)),
                                fs_distance(p, tuple(2 * x for x in p))))
    show("pi/2, pi/4", (math.acos(0.0), math.pi / 4))

    r = 5838.4 * 1000
    print("R_TALUNE_KM * 1000 =", r)
    w = w_from_distance(1000.0, r)
    show("wFromDistance(1000, R)", w)
    print("  1 - W =", 1.0 - w)
    back = s_from_w(w, r)
    print("  sFromW(W, R) =", back, " short by", 1000.0 - back)
    print("  one ulp of W moves it by", s_from_w(math.nextafter(w, 0.0), r) - back)
    print("  wFromDistance(0.1, R) == 1:", w_from_distance(0.1, r) == 1.0)
    show("sFromW(-1, R), sFromW(0, R)", (s_from_w(-1.0, r), s_from_w(0.0, r)))

    for x in (4.0, 1.0, 9.0, 2.0, 0.1, 1e300, 1e-300, 2.0**-1022, 2.0**-1074, math.inf,
              sys.float_info.max):
        show(f"cordicInvSqrt({x!r})", cordic_inv_sqrt(x))
    for x in (4.0, 1.0, 9.0):
        print(f"  relative error at {x}: three steps",
              (cordic_inv_sqrt(x) - 1 / math.sqrt(x)) * math.sqrt(x),
              "two steps", (cordic_inv_sqrt(x, 2) - 1 / math.sqrt(x)) * math.sqrt(x))

    tiny = 2.0**-24
    show("simdDot4 (1, 2^-24, 2^-24, 2^-24).(1, 1, 1, 1)",
         simd_dot4((1.0, tiny, tiny, tiny), (1.0, 1.0, 1.0, 1.0)))
    a = tuple(f32(x) for x in (0.4, 0.9, 0.3, 0.8))
    b = tuple(f32(x) for x in (0.4, 0.5, 3.1, 0.3))
    show("simdDot4 (0.4, 0.9, 0.3, 0.8).(0.4, 0.5, 3.1, 0.3)", simd_dot4(a, b))
    show("simdNormalize3 (3, 0, 0, 4)", simd_normalize3((3.0, 0.0, 0.0, 4.0)))
    show("simdNormalize3 (3, 1, 1, 1)", simd_normalize3((3.0, 1.0, 1.0, 1.0)))
    show("floor 1e-15f", f32(1e-15))
    lane0 = float.fromhex("0x1.0fa338p-25")
    lane3 = float.fromhex("0x1.4p-37")
    show("squared length of (lane0, 0, 0, 0)", simd_dot4((lane0, 0, 0, 0), (lane0, 0, 0, 0)))
    v = (lane0, 0.0, 0.0, lane3)
    show("squared length of (lane0, 0, 0, lane3)", simd_dot4(v, v))
    show("simdNormalize3 of it", simd_normalize3(v))
    for x in (1e-8, 3.2e-8):
        show(f"simdNormalize3 ({x}, 0, 0, 0)", simd_normalize3((f32(x), 0.0, 0.0, 0.0)))


if __name__ == "__main__":
    main()
