"""The kernel's arithmetic, written once, as the independent reference of its tests.

Python floats are IEEE 754 doubles and CPython rounds every operation on its own: it never fuses
a product into a sum and never holds an intermediate in wider precision. Each function below is
therefore written one operation at a time in the order that the kernel's contract states, and
evaluating it with plain floats gives the kernel's exact bits.

Conventions:
- A point is a sequence (x, y, z, w). A matrix is a list of sixteen doubles in storage order,
  entry (row, col) at index col * 4 + row, acting on points as column vectors.
- Single precision: `f32` rounds a double to the nearest float. A double holds the exact result
  of one float +, -, *, / or sqrt closely enough that rounding it again to float is exact, so a
  float operation is the double operation followed by `f32`.
- Wrong variants (keyword arguments such as `fused`, `variant`) exist only so that a test can show
  that a case tells them apart; their defaults are the kernel's behaviour. A fused multiply-add is
  emulated exactly with fractions and rounded once.
- Arc cosine, cosine, sine and pow come from the C library through `math`, as in the kernel.

Scripts import this file after putting its directory on sys.path.
"""

import math
import struct
from fractions import Fraction

INF = math.inf
NAN = math.nan

# The bit-level start of cordic_inv_sqrt.
INV_SQRT_MAGIC = 0x5FE6EB50C7B537A9

# A norm, or an absolute determinant, below this counts as zero where an operation guards.
ZERO_FLOOR = 1e-15

# A point whose |w| is below this lies at infinity for cartesian3.
W_EPS = 1e-6


# ---------------------------------------------------------------------------------------------
# Bits, rounding and the single operations


def bits64(x):
    """The 64-bit pattern of the double x."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits64(pattern):
    """The double whose 64-bit pattern is `pattern`."""
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


def bits32(x):
    """The 32-bit pattern of x, which must already be a single-precision value."""
    return struct.unpack("<I", struct.pack("<f", float(x)))[0]


def f32(x):
    """The double x rounded to the nearest single-precision value, ties to even."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def round_f32(q):
    """The single-precision value nearest to the exact rational q, ties to even, as a float.
    Normal range only (asserted). Used where a fused operation leaves an exact result that a
    double could not hold."""
    if q == 0:
        return 0.0
    sign = -1 if q < 0 else 1
    q = abs(q)
    e = math.floor(math.log2(q))
    while Fraction(2) ** e > q:
        e -= 1
    while Fraction(2) ** (e + 1) <= q:
        e += 1
    assert -126 <= e <= 127, "outside the normal single-precision range"
    ulp = Fraction(2) ** (e - 23)
    n = q / ulp
    lower = math.floor(n)
    rest = n - lower
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and lower % 2 == 1):
        lower += 1
    return float(sign * lower * ulp)


def fma(a, b, c):
    """a * b + c with one rounding to double (Fraction -> float is correctly rounded); an exact
    zero gives +0.0."""
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    return float(exact) if exact != 0 else 0.0


def div(a, b):
    """IEEE 754 division a / b, including a zero divisor (Python raises on one): +-inf for a
    non-zero a, NaN for a zero or NaN a."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if a == 0.0 or math.isnan(a):
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


# ---------------------------------------------------------------------------------------------
# Points


def dot(a, b, fused=None):
    """((a0*b0 + a1*b1) + a2*b2) + a3*b3, each product rounded before its sum.

    fused (a variant): "left" or "right" names the product that the first sum absorbs into a
    fused multiply-add (the other product is rounded); the two later sums then absorb theirs."""
    if fused is None:
        return ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3]
    if fused == "left":
        acc = fma(a[0], b[0], a[1] * b[1])
    else:
        acc = fma(a[1], b[1], a[0] * b[0])
    for i in range(2, 4):
        acc = fma(a[i], b[i], acc)
    return acc


def norm(p):
    """sqrt(((x*x + y*y) + z*z) + w*w): the sum of squares left to right, then one square root."""
    x, y, z, w = p
    return math.sqrt(((x * x + y * y) + z * z) + w * w)


def cartesian3(p):
    """[x/w, y/w, z/w], three divisions; when |w| < W_EPS, [x/n, y/n, z/n] with n = norm(p),
    all four components included, and [0, 0, 0] when n < ZERO_FLOOR."""
    if abs(p[3]) < W_EPS:
        n = norm(p)
        if n < ZERO_FLOOR:
            return [0.0, 0.0, 0.0]
        return [c / n for c in p[:3]]
    return [c / p[3] for c in p[:3]]


def normalize(p):
    """[x/n, y/n, z/n, w/n] with n = norm(p), four divisions; [0, 0, 0, 1] when n < ZERO_FLOOR."""
    n = norm(p)
    if n < ZERO_FLOOR:
        return [0.0, 0.0, 0.0, 1.0]
    return [c / n for c in p]


def same_point_cosine(a, b):
    """|dot(a, b)| / (norm(a) * norm(b)): the product of the norms first, then one division. The
    quantity isSamePoint compares with 1 - tol."""
    return abs(dot(a, b)) / (norm(a) * norm(b))


def fs_distance(a, b):
    """acos(min(d, 1)) with d = |dot(a, b)| / (norm(a) * norm(b)): both norms first, then their
    product, then the division. +0.0 when either norm is below ZERO_FLOOR; a NaN d counts as 1."""
    n1, n2 = norm(a), norm(b)
    if n1 < ZERO_FLOOR or n2 < ZERO_FLOOR:
        return 0.0
    d = abs(dot(a, b)) / (n1 * n2)
    return math.acos(d if d < 1.0 else 1.0)


def w_from_distance(s, r):
    """cos(s / (2 * r)): the divisor 2 * r first."""
    return math.cos(s / (2.0 * r))


def s_from_w(w, r):
    """(2 * r) * acos(w clamped): min(w, 1) first (a NaN w counts as 1), then max(., -1)."""
    upper = w if w < 1.0 else 1.0
    clamped = upper if upper > -1.0 else -1.0
    return (2.0 * r) * math.acos(clamped)


def cordic_inv_sqrt(x, steps=3, fused=False):
    """1/sqrt(x): y = the double with bits INV_SQRT_MAGIC - (bits(x) >> 1), then `steps` Newton
    steps y <- y * (1.5 - ((0.5x * y) * y)), 0.5x formed once. +0.0 for x <= 0.

    +0.0 for +inf too, which 1/sqrt(+inf) is: the steps alone would carry it to -inf.

    steps (a variant): the kernel takes three. fused (a variant): each step forms
    1.5 - (0.5x * y) * y as one fused multiply-add."""
    if x <= 0 or x == INF:
        return 0.0
    y = from_bits64(INV_SQRT_MAGIC - (bits64(x) >> 1))
    half_x = 0.5 * x
    for _ in range(steps):
        if fused:
            y = y * fma(-(half_x * y), y, 1.5)
        else:
            y = y * (1.5 - ((half_x * y) * y))
    return y


# ---------------------------------------------------------------------------------------------
# Four single-precision lanes (the inputs are single-precision values)


def simd_dot4(a, b, fused=None, reversed_lanes=False):
    """((t0 + t1) + t2) + t3 in single precision, t = the lane products a * b, each product and
    each sum rounded to single.

    fused (a variant): as for dot; the absorbed products enter exactly and each fused sum is
    rounded once to single. reversed_lanes (a variant): ((t3 + t2) + t1) + t0."""
    t = [f32(a[i] * b[i]) for i in range(4)]
    if reversed_lanes:
        return f32(f32(f32(t[3] + t[2]) + t[1]) + t[0])
    if fused is None:
        return f32(f32(f32(t[0] + t[1]) + t[2]) + t[3])
    exact = [Fraction(a[i]) * Fraction(b[i]) for i in range(4)]
    if fused == "left":
        acc = round_f32(exact[0] + Fraction(t[1]))
    else:
        acc = round_f32(Fraction(t[0]) + exact[1])
    for i in range(2, 4):
        acc = round_f32(Fraction(acc) + exact[i])
    return acc


def simd_normalize3(v):
    """[v0/l, v1/l, v2/l, v3/l] in single precision, d = simd_dot4(v, v) and l = f32(sqrt(d));
    [0, 0, 0, 1] when d < f32(1e-15), compared in single precision."""
    d = simd_dot4(v, v)
    if d < f32(1e-15):
        return [0.0, 0.0, 0.0, 1.0]
    length = f32(math.sqrt(d))
    return [f32(x / length) for x in v]


# ---------------------------------------------------------------------------------------------
# Matrices


def entry(m, r, c):
    """Entry (row r, column c) of m."""
    return m[c * 4 + r]


def from_rows(rows):
    """The matrix whose entry (r, c) is rows[r][c]."""
    return [rows[r][c] for c in range(4) for r in range(4)]


def identity():
    """1.0 on the diagonal, +0.0 elsewhere."""
    return [1.0 if i % 5 == 0 else 0.0 for i in range(16)]


def diag(a, b, c, d):
    """diag(a, b, c, d), +0.0 elsewhere."""
    m = [0.0] * 16
    m[0], m[5], m[10], m[15] = a, b, c, d
    return m


def transpose(m):
    """Entry (r, c) of the result is entry (c, r) of m."""
    return [entry(m, c, r) for c in range(4) for r in range(4)]


def apply(m, v, fused=False):
    """m * v: component r is (((0.0 + m(r,0)*v0) + m(r,1)*v1) + m(r,2)*v2) + m(r,3)*v3.

    fused (a variant): every product absorbed into its sum by a fused multiply-add."""
    out = []
    for r in range(4):
        acc = 0.0
        for c in range(4):
            if fused:
                acc = fma(entry(m, r, c), v[c], acc)
            else:
                acc = acc + entry(m, r, c) * v[c]
        out.append(acc)
    return out


def mul(a, b, fused=False):
    """a * b (b acts first): entry (r, c) is (((0.0 + a(r,0)*b(0,c)) + a(r,1)*b(1,c)) +
    a(r,2)*b(2,c)) + a(r,3)*b(3,c).

    fused (a variant): every product absorbed into its sum by a fused multiply-add."""
    out = [0.0] * 16
    for c in range(4):
        for r in range(4):
            acc = 0.0
            for k in range(4):
                p, q = entry(a, r, k), entry(b, k, c)
                if fused:
                    acc = fma(p, q, acc)
                else:
                    acc = acc + p * q
            out[c * 4 + r] = acc
    return out


class FusionPlaces:
    """For the fused variants of the determinant: numbers the places where a product meets a sum
    or a difference, 0, 1, 2, ... in evaluation order, and tells whether the place just reached
    is one of those in `fused`. The kernel fuses none."""

    def __init__(self, fused=frozenset()):
        self.fused = fused
        self.count = 0

    def take(self):
        self.count += 1
        return self.count - 1 in self.fused


def product_difference(places, a, b, c, d):
    """a*b - c*d, both products rounded. Two places, a*b's first; when both are fused the first
    wins: fma(a, b, -(c*d)), else fma(-c, d, a*b)."""
    left, right = places.take(), places.take()
    if left:
        return fma(a, b, -(c * d))
    if right:
        return fma(-c, d, a * b)
    return a * b - c * d


def plus_product(places, acc, c, d):
    """acc + c*d, the product rounded. One place: fma(c, d, acc)."""
    if places.take():
        return fma(c, d, acc)
    return acc + c * d


def minus_product(places, acc, c, d):
    """acc - c*d, the product rounded. One place: fma(-c, d, acc)."""
    if places.take():
        return fma(-c, d, acc)
    return acc - c * d


def minor(m, r, c, places=None):
    """The determinant of the 3x3 submatrix s of m without row r and column c (kept rows and
    columns in their order):
        (s00*b0 - s01*b1) + s02*b2,
        b0 = s11*s22 - s12*s21,  b1 = s10*s22 - s12*s20,  b2 = s10*s21 - s11*s20,
    evaluated b0, b1, b2, then the outer terms; every product rounded before its sum.
    places: the FusionPlaces of a fused variant (nine places, in that order)."""
    if places is None:
        places = FusionPlaces()
    s = [[entry(m, i, j) for j in range(4) if j != c] for i in range(4) if i != r]
    bracket0 = product_difference(places, s[1][1], s[2][2], s[1][2], s[2][1])
    bracket1 = product_difference(places, s[1][0], s[2][2], s[1][2], s[2][0])
    bracket2 = product_difference(places, s[1][0], s[2][1], s[1][1], s[2][0])
    first = product_difference(places, s[0][0], bracket0, s[0][1], bracket1)
    return plus_product(places, first, s[0][2], bracket2)


# Places where a product meets a sum in det: nine in each of the four minors, four outside.
DET_FUSION_PLACES = 40


def det(m, fused=frozenset()):
    """Cofactor expansion along row 0: ((g0*M0 - g1*M1) + g2*M2) - g3*M3 with gj = entry (0, j)
    and Mj = minor(m, 0, j); the minors M0..M3 first, then the sums left to right.

    fused (a variant): the numbers (0 to DET_FUSION_PLACES - 1, in evaluation order: the minors'
    places first) of the places to fuse."""
    places = FusionPlaces(fused)
    g = [entry(m, 0, j) for j in range(4)]
    minors = [minor(m, 0, j, places) for j in range(4)]
    first = product_difference(places, g[0], minors[0], g[1], minors[1])
    result = minus_product(places, plus_product(places, first, g[2], minors[2]), g[3], minors[3])
    assert places.count == DET_FUSION_PLACES
    return result


def normalize_det(m):
    """Every entry times k = pow(|d|, -0.25), d = det(m); m unchanged when |d| < ZERO_FLOOR."""
    d = det(m)
    if abs(d) < ZERO_FLOOR:
        return list(m)
    k = math.pow(abs(d), -0.25)
    return [e * k for e in m]


def inverse(m, delta, max_iter, reciprocal_start=False, fused_norm_sq=False):
    """The regularised Newton-Schulz inverse; returns (last iterate, residual after each step).

    M' = m with delta added to each diagonal entry. norm_sq = the sum of the squares of M''s
    entries in storage order from 0.0. Start X = transpose(M') with each entry divided by norm_sq.
    Each step: MX = mul(M', X); X = mul(X, 2I - MX), 2I - MX entry by entry as 2.0 * I[i] - MX[i];
    then residual = the largest |mul(M', X)[i] - I[i]| (NaN never wins), and the steps stop when
    it is below 1e-12 or after max_iter steps; none runs for max_iter 0.

    reciprocal_start (a variant): the start multiplies by 1 / norm_sq instead of dividing.
    fused_norm_sq (a variant): each square of norm_sq absorbed into its sum by a fused
    multiply-add."""
    eye = identity()
    m_reg = list(m)
    for i in range(4):
        m_reg[i * 5] = m_reg[i * 5] + delta
    mt = transpose(m_reg)
    norm_sq = 0.0
    for e in m_reg:
        norm_sq = fma(e, e, norm_sq) if fused_norm_sq else norm_sq + e * e
    if reciprocal_start:
        r = div(1.0, norm_sq)
        x = [e * r for e in mt]
    else:
        x = [div(e, norm_sq) for e in mt]
    history = []
    while len(history) < max_iter:
        mx = mul(m_reg, x)
        two_i_minus_mx = [2.0 * eye[i] - mx[i] for i in range(16)]
        x = mul(x, two_i_minus_mx)
        check = mul(m_reg, x)
        residual = 0.0
        for i in range(16):
            d = abs(check[i] - eye[i])
            if d > residual:
                residual = d
        history.append(residual)
        if residual < 1e-12:
            break
    return x, history


def resonance(a):
    """a - transpose(a), entry by entry."""
    at = transpose(a)
    return [a[i] - at[i] for i in range(16)]


def projector_gram(jc, delta):
    """mul(jc, transpose(jc)) with delta added to each diagonal entry: what the projector
    inverts (inverse adds delta once more)."""
    jjt = mul(jc, transpose(jc))
    for i in range(4):
        jjt[i * 5] = jjt[i * 5] + delta
    return jjt


def projector(jc, delta, fused_norm_sq=False):
    """I - mul(mul(jc^T, X), jc), entry by entry, with X = inverse(projector_gram(jc, delta),
    delta, 8).

    fused_norm_sq (a variant): as for inverse."""
    eye = identity()
    x, _ = inverse(projector_gram(jc, delta), delta, 8, fused_norm_sq=fused_norm_sq)
    projector_part = mul(mul(transpose(jc), x), jc)
    return [eye[i] - projector_part[i] for i in range(16)]


def deformed(x, y, epsilon, variant=None):
    """mul(x, y)[i] + (epsilon * x[i]) * y[i] for each entry i: the product first, then the
    entry-wise term grouped so.

    variant: "regrouped" adds epsilon * (x[i] * y[i]); "fused" forms the sum as
    fma(epsilon * x[i], y[i], mul(x, y)[i])."""
    linear = mul(x, y)
    out = []
    for i in range(16):
        if variant == "fused":
            out.append(fma(epsilon * x[i], y[i], linear[i]))
        elif variant == "regrouped":
            out.append(linear[i] + epsilon * (x[i] * y[i]))
        else:
            out.append(linear[i] + (epsilon * x[i]) * y[i])
    return out
