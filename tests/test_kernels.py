"""Numeric kernels: binning, kernel density, contours and the 3D camera, checked
against numpy, contourpy and brute-force references on small inputs, plus the
documented edge cases and size budgets."""
import math
import re
import threading

import contourpy
import numpy as np
import pytest

import _trelvik_core as tc

NAN = float("nan")
INF = float("inf")
BUDGET_TAIL = "; reduce the resolution or the bin count"


class TestHistogram:
    @pytest.mark.parametrize("values, bins, rng, edges, counts", [
        ([0, 1, 2, 3], 3, None, [0, 1, 2, 3], [1, 1, 2]),          # last bin closed
        ([5, 5, 5], 2, None, [5, 5.5, 6], [3, 0]),                 # lo == hi -> hi + 1
        ([], 4, None, [0, 0.25, 0.5, 0.75, 1], [0, 0, 0, 0]),
        ([NAN, INF, -INF], 4, None, [0, 0.25, 0.5, 0.75, 1], [0, 0, 0, 0]),
        ([0.5, 2, 7], 0, None, [0.5, 7], [3]),                     # bins 0 -> 1
        ([0.5, 2], 2, (0, INF), [0, 0.5, 1], [0, 1]),              # non-finite range -> (0, 1)
        ([-1, 0, 1, 2, 2.0000001], 2, (0, 2), [0, 1, 2], [1, 2]),  # outside range skipped
        ([1, 2, 3], 2, (3, 1), [3, 2, 1], [0, 0]),                 # reversed: nothing counted
        ([NAN, 1, INF, 3], 2, None, [1, 2, 3], [1, 1]),            # range from finite values
    ])
    def test_edge_cases(self, values, bins, rng, edges, counts):
        got_edges, got_counts = tc.histogram(values, bins, rng)
        assert got_edges == edges
        assert got_counts == counts

    def test_matches_numpy_exactly(self):
        rng = np.random.default_rng(1)
        x = np.concatenate([rng.normal(size=5000), [np.nan, np.inf, 9.0, -9.0]])
        for bins, r in [(17, (-3.0, 2.5)), (100, (-4.0, 4.0)), (20000, (-5.0, 5.0))]:
            edges, counts = tc.histogram(x, bins, r)
            ref_counts, ref_edges = np.histogram(x[np.isfinite(x)], bins, range=r)
            assert counts == ref_counts.tolist()
            np.testing.assert_allclose(edges, ref_edges, rtol=0, atol=1e-12)

    @pytest.mark.parametrize("lo, hi, bins", [(0.1, 0.7, 7), (-3.3, 1e-3, 1000), (0.0, 1.0, 49)])
    def test_values_near_edges_follow_the_division(self, lo, hi, bins):
        # Values within a few ulps of every edge: the bin is trunc((v - lo) / w) in
        # f64, clamped to the last bin, whatever shortcut the counter takes.
        w = (hi - lo) / bins
        base = np.array([k * w + lo for k in range(bins + 1)])
        v = np.concatenate([np.nextafter(base, -np.inf), base, np.nextafter(base, np.inf),
                            base + 2e-16 * np.abs(base), base - 3e-16 * np.abs(base)])
        want = [0] * bins
        for x in v.tolist():
            if lo <= x <= hi:
                want[min(int((x - lo) / w), bins - 1)] += 1
        assert tc.histogram(v, bins, (lo, hi))[1] == want

    def test_density_matches_numpy_and_integrates_to_one(self):
        x = np.random.default_rng(2).gamma(2.0, size=3000)
        edges, dens = tc.histogram(x, 30, density=True)
        ref, _ = np.histogram(x, 30, density=True)
        np.testing.assert_allclose(dens, ref, rtol=1e-12)
        assert sum(d * (edges[1] - edges[0]) for d in dens) == pytest.approx(1.0, abs=1e-12)

    def test_density_with_nothing_counted_stays_zero(self):
        assert tc.histogram([NAN], 4, density=True)[1] == [0.0] * 4
        assert tc.histogram([5.0], 2, (0, 1), True)[1] == [0.0, 0.0]

    def test_huge_bin_count_is_refused_before_allocating(self):
        with pytest.raises(MemoryError, match=r"^histogram would allocate .*limit 4 GB\)"):
            tc.histogram([1.0], 2**62)
        # Counts print as integers; the budget counts both float lists (48 bytes per value).
        with pytest.raises(MemoryError) as e:
            tc.histogram([1.0], 2**64 - 1)
        assert str(e.value).startswith("histogram would allocate 18446744073709551615 bins (")
        with pytest.raises(MemoryError, match=r"100000000 bins \(9\.6 GB"):
            tc.histogram([1.0], 10**8)

    def test_concurrent_calls_agree(self):
        x = np.random.default_rng(3).normal(size=200_000)
        want = tc.histogram(x, 50, (-3, 3))
        got = [None] * 4

        def run(i):
            got[i] = tc.histogram(x, 50, (-3, 3))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert got == [want] * 4


class TestHist2d:
    def test_matches_numpy_exactly(self):
        rng = np.random.default_rng(4)
        x, y = rng.normal(size=4000), rng.normal(size=4001)  # longer ys is cut
        x[:3] = [np.nan, np.inf, 0.0]
        y[:3] = [0.0, 0.0, np.nan]
        counts = tc.hist2d(x, y, 7, 5, -2.0, 2.5, -1.5, 2.0)
        ok = np.isfinite(x) & np.isfinite(y[:4000])
        ref, _, _ = np.histogram2d(x[ok], y[:4000][ok], [7, 5], [[-2.0, 2.5], [-1.5, 2.0]])
        # Flat, x fastest, lowest y row first.
        assert counts == ref.T.ravel().tolist()

    @pytest.mark.parametrize("x, y, cell", [
        (1.0, 1.0, 5),     # both upper edges inclusive -> last cell
        (0.0, 0.0, 0),
        (0.5, 0.0, 1),
        (0.0, 0.5, 2),
    ])
    def test_edges(self, x, y, cell):
        counts = tc.hist2d([x], [y], 2, 3, 0.0, 1.0, 0.0, 1.0)
        assert counts.index(1.0) == cell and sum(counts) == 1

    def test_reversed_limits_count_nothing(self):
        assert tc.hist2d([0.5], [0.5], 2, 2, 1.0, 0.0, 0.0, 1.0) == [0.0] * 4

    def test_zero_bins_and_budget(self):
        with pytest.raises(ValueError, match=r"^hist2d needs at least one bin on each axis; "
                                             r"got nx=0 or ny=0$"):
            tc.hist2d([0.0], [0.0], 0, 3, 0, 1, 0, 1)

    # The budget counts what the caller receives: per bin the native f64, the
    # float object (32 bytes as allocated) and its list slot. Measured, 10^7 bins
    # peak at 48 bytes each.
    @pytest.mark.parametrize("nx, ny, gb", [(100000, 100000, "480.0"), (1, 100000000, "4.8"),
                                            (22360, 22360, "24.0")])
    def test_budget_counts_the_returned_list(self, nx, ny, gb):
        with pytest.raises(MemoryError) as e:
            tc.hist2d([0.5], [0.5], nx, ny, 0, 1, 0, 1)
        assert str(e.value) == (f"hist2d would allocate {nx} x {ny} bins ({gb} GB, limit 4 GB)"
                                + BUDGET_TAIL)


def hex_centers(gridsize, xlo, xhi, ylo, yhi):
    triples = tc.hexbin([], [], gridsize, xlo, xhi, ylo, yhi)
    return np.array(triples)


class TestHexbin:
    def test_cell_count_and_layout(self):
        t = np.array(tc.hexbin([], [], 4, 0.0, 4.0, 0.0, 2.0))
        assert len(t) == 5 * 3 + 4 * 2
        a, b = t[:15], t[15:]
        # Lattice A row by row on the grid nodes, lattice B at the cell middles.
        sx, sy = a[1, 0] - a[0, 0], a[5, 1] - a[0, 1]
        assert sy == pytest.approx(1.0)
        assert sx == pytest.approx(1.0, abs=1e-8) and sx > 1.0  # padded extent
        assert a[0, 0] == pytest.approx(-4e-9, abs=1e-15)
        np.testing.assert_allclose(b[0, :2], [a[0, 0] + sx / 2, 0.5])
        np.testing.assert_allclose(b[4, :2], [a[0, 0] + sx / 2, 1.5])
        assert (t[:, 2] == 0).all()

    def test_every_point_lands_in_its_nearest_hexagon(self):
        rng = np.random.default_rng(5)
        x, y = rng.uniform(-1, 3, 3003), rng.uniform(10, 11, 3003)
        t = np.array(tc.hexbin(x, y, 9, -1.0, 3.0, 10.0, 11.0))
        sx = t[1, 0] - t[0, 0]
        sy = t[10, 1] - t[0, 1]
        # Hexagons are regular in the metric (dx/sx)^2 + 3 (dy/sy)^2.
        d = ((x[:, None] - t[None, :, 0]) / sx) ** 2 + 3 * ((y[:, None] - t[None, :, 1]) / sy) ** 2
        want = np.bincount(d.argmin(axis=1), minlength=len(t))
        assert t[:, 2].tolist() == want.tolist()

    @pytest.mark.parametrize("lo, hi, want", [
        (0.0, 0.0, (-0.1, 0.1)),
        (2.0, 2.0, (1.8, 2.2)),
        (-2.0, -2.0, (-2.2, -1.8)),
        (5.0, 1.0, (1.0, 5.0)),   # swapped
    ])
    def test_degenerate_and_swapped_extents(self, lo, hi, want):
        t = np.array(tc.hexbin([], [], 1, lo, hi, lo, hi))
        pad = (want[1] - want[0]) * 1e-9
        assert t[0, 0] == want[0] - pad                 # x extent is padded
        assert t[0, 1] == pytest.approx(want[0], rel=1e-15)  # y extent is not
        assert t[1, 0] == pytest.approx(want[1] + pad, rel=1e-12)
        assert t[2, 1] == pytest.approx(want[1], rel=1e-15)

    def test_tie_goes_to_lattice_a_and_non_finite_is_skipped(self):
        t = np.array(tc.hexbin([0.0], [0.0], 4, 0.0, 4.0, 0.0, 2.0))
        u = 0.25 * (t[1, 0] - t[0, 0]) + t[0, 0]  # a quarter cell right of A(0, 0)
        # Nine points so that both the 4-wide and the scalar counters see each kind.
        xs = [u, NAN, 1.0, 0.5, u, NAN, 1.0, 0.5, u]
        ys = [0.25, 1.0, INF, -5.0, 0.25, 1.0, INF, -5.0, 0.25]
        t = np.array(tc.hexbin(xs, ys, 4, 0.0, 4.0, 0.0, 2.0))
        assert t[0, 2] == 3 and t[:, 2].sum() == 3

    def test_huge_gridsize_is_refused(self):
        with pytest.raises(MemoryError) as e:
            tc.hexbin([0.0], [0.0], 2**64 - 1, 0, 1, 0, 1)
        ny = int((2**64 - 1) / 1.7320508075688772)
        assert str(e.value).startswith(f"hexbin would allocate {2**64} x {ny + 1} + "
                                       f"{2**64 - 1} x {ny} hexagon cells (")
        with pytest.raises(MemoryError, match=r"^hexbin would allocate 100001 x 57736 \+ 100000 x "
                                              r"57735 hexagon cells \(2401\.8 GB, limit 4 GB\)"):
            tc.hexbin([0.0], [0.0], 10**5, 0, 1, 0, 1)


def kde_reference(samples, grid, h=None):
    s = np.asarray(samples, dtype=float)
    g = np.asarray(grid, dtype=float)
    if h is None:
        h = s.std() * len(s) ** -0.2
        if not h > 0:
            h = 1.0
    t = (g[:, None] - s[None, :]) / h
    return np.exp(t * -0.5 * t).sum(axis=1) / (len(s) * h * math.sqrt(2 * math.pi))


class TestGaussianKde:
    @pytest.mark.parametrize("n, m, bw", [(1, 1, 0.0), (7, 3, 0.0), (500, 61, 0.0),
                                          (257, 9, 0.3), (1000, 8, -1.0), (3, 1000, NAN)])
    def test_matches_numpy(self, n, m, bw):
        rng = np.random.default_rng(n)
        s = rng.normal(size=n) * 2 + 1
        g = np.linspace(-6, 8, m)
        got = tc.gaussian_kde(s.tolist(), g.tolist(), bw)
        want = kde_reference(s, g, bw if bw > 0 else None)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-300)

    @pytest.mark.parametrize("samples, grid, bw, want", [
        ([], [1.0, 2.0], 0.0, [0.0, 0.0]),
        ([1.0], [], 0.0, []),
        ([0.0], [0.0], 0.0, [1 / math.sqrt(2 * math.pi)]),      # S = 0 -> h = 1
        ([3.0, 3.0], [3.0], -1.0, [1 / math.sqrt(2 * math.pi)]),
    ])
    def test_edge_cases(self, samples, grid, bw, want):
        assert tc.gaussian_kde(samples, grid, bw) == pytest.approx(want, rel=1e-15)

    def test_automatic_bandwidth_of_two_samples(self):
        h = 2 ** -0.2
        got = tc.gaussian_kde([0.0, 2.0], [1.0], 0.0)[0]
        want = 2 * math.exp(-0.5 / h**2) / (2 * h * math.sqrt(2 * math.pi))
        assert got == pytest.approx(want, rel=1e-14)

    def test_integrates_to_one(self):
        s = np.random.default_rng(9).standard_t(5, size=300)
        g = np.linspace(-40, 40, 8001)
        assert np.trapezoid(tc.gaussian_kde(s.tolist(), g.tolist(), 0.0), g) == pytest.approx(1, abs=1e-9)

    def test_non_finite_samples(self):
        assert all(math.isnan(v) for v in tc.gaussian_kde([0.0, NAN], [0.0, 1.0], 0.0))
        # With a fixed bandwidth an infinite sample only adds zero terms.
        got = tc.gaussian_kde([0.0, INF], [0.0], 1.0)[0]
        assert got == pytest.approx(1 / (2 * math.sqrt(2 * math.pi)), rel=1e-15)


def canonical(points, closed):
    pts = [tuple(p) for p in np.asarray(points, dtype=float).round(9).tolist()]
    if closed:
        if pts[0] == pts[-1]:
            pts = pts[:-1]
        k = pts.index(min(pts))
        pts = pts[k:] + pts[:k]
        if len(pts) > 2 and pts[-1] < pts[1]:
            pts = [pts[0]] + pts[1:][::-1]
    elif pts[-1] < pts[0]:
        pts = pts[::-1]
    return (closed, tuple(pts))


class TestContourLines:
    @pytest.mark.parametrize("rows, levels, want", [
        # Only the bottom-right node is high: case 2, right edge -> bottom edge.
        ([[0, 0], [0, 1]], [0.5], [(0, False, [(1, 0.5), (0.5, 1)])]),
        # A bump: one closed loop, first point not repeated.
        ([[0, 0, 0], [0, 1, 0], [0, 0, 0]], [0.5],
         [(0, True, [(1, 0.5), (0.5, 1), (1, 1.5), (1.5, 1)])]),
        # Saddle, case 10, L equal to the mean: top->right, bottom->left.
        ([[1, 0], [0, 1]], [0.5], [(0, False, [(0.5, 0), (1, 0.5)]),
                                   (0, False, [(0.5, 1), (0, 0.5)])]),
        # Same saddle above the mean joins the other corners.
        ([[1, 0], [0, 1]], [0.75], [(0, False, [(0, 0.25), (0.25, 0)]),
                                    (0, False, [(1, 0.75), (0.75, 1)])]),
        # Saddle, case 5, L at or below the mean: left->top, right->bottom.
        ([[0, 1], [1, 0]], [0.5], [(0, False, [(0, 0.5), (0.5, 0)]),
                                   (0, False, [(1, 0.5), (0.5, 1)])]),
        # Level indices follow the request; NaN and out-of-range levels give nothing.
        ([[0, 1], [0, 1]], [NAN, 0.25, 7, 0.5],
         [(1, False, [(0.25, 0), (0.25, 1)]), (3, False, [(0.5, 0), (0.5, 1)])]),
        # Node on the level counts as high (>=).
        ([[0, 1], [0, 1]], [1.0], [(0, False, [(1, 0), (1, 1)])]),
        # A chain across three cells: the first segment's first key (its right
        # edge) is shared, so the walk starts from its second key, the open end.
        ([[0, 0, 0, 0], [1, 1, 1, 1]], [0.5],
         [(0, False, [(0, 0.5), (1, 0.5), (2, 0.5), (3, 0.5)])]),
        # Downward chain: the first segment's first key (top edge) is the open end.
        ([[0, 1], [0, 1], [0, 1]], [0.5], [(0, False, [(0.5, 0), (0.5, 1), (0.5, 2)])]),
    ])
    def test_cases(self, rows, levels, want):
        h, w = len(rows), len(rows[0])
        flat = [float(v) for r in rows for v in r]
        assert tc.contour_lines(flat, w, h, levels) == want

    def test_nan_node_opens_the_ring_around_it(self):
        z = np.zeros((4, 4))
        z[1:3, 1:3] = 1.0
        closed = tc.contour_lines(z.ravel(), 4, 4, [0.5])
        assert [(li, c, len(p)) for li, c, p in closed] == [(0, True, 8)]
        z[1, 1] = np.nan
        opened = tc.contour_lines(z.ravel(), 4, 4, [0.5])
        assert [(li, c) for li, c, _ in opened] == [(0, False)]
        # The four cells around the NaN node are gone: points on their edges vanish.
        pts = opened[0][2]
        assert len(pts) == 6 and all(not (x < 2 and y < 2) for x, y in pts)

    @pytest.mark.parametrize("holes", [False, True])
    def test_matches_contourpy(self, holes):
        y, x = np.mgrid[0:37, 0:71]
        z = np.sin(x / 6.0) * np.cos(y / 5.0) + 0.02 * x
        if holes:  # cells touching a NaN node are dropped by both (corner_mask off)
            z[5, 7] = z[20, 40] = z[30, 66] = z[36, 3] = np.nan
            z[10:13, 50:53] = np.nan
        levels = [-0.71, -0.3, 0.05, 0.41, 0.93]
        got = tc.contour_lines(z.ravel(), 71, 37, levels)
        gen = contourpy.contour_generator(z=np.ma.masked_invalid(z), name="serial",
                                          line_type="Separate", corner_mask=False)
        n_lines = 0
        for li, level in enumerate(levels):
            mine = sorted(canonical(p, c) for i, c, p in got if i == li)
            ref = sorted(canonical(p, np.array_equal(p[0], p[-1]) and len(p) > 2)
                         for p in gen.lines(level))
            assert mine == ref
            n_lines += len(ref)
        assert n_lines > 10 and any(c for _, c, _ in got) and not all(c for _, c, _ in got)

    @pytest.mark.parametrize("bad", [INF, -INF, NAN])
    def test_non_finite_node_cuts_a_long_chain(self, bad):
        z = np.zeros((2, 70))
        z[1] = 1.0
        z[0, 40] = bad
        lines = tc.contour_lines(z.ravel(), 70, 2, [0.5])
        assert [(c, p[0], p[-1]) for _, c, p in lines] == [
            (False, (0.0, 0.5), (39.0, 0.5)), (False, (41.0, 0.5), (69.0, 0.5))]

    def test_output_over_the_budget_is_refused_while_tracing(self):
        # 10^6 levels through a 10x10 field would be ~50 points each: 4 GB and
        # half a minute of Python objects. The refusal comes part way through.
        z = np.sin(np.arange(100.0)) * np.cos(np.arange(100.0) * 0.7)
        levels = np.linspace(-1, 1, 10**6)
        with pytest.raises(MemoryError) as e:
            tc.contour_lines(z, 10, 10, levels)
        m = re.fullmatch(r"contour_lines would allocate at least (\d+) contour points for the "
                         r"first (\d+) of 1000000 levels \((\d+\.\d) GB, limit 4 GB\)"
                         + re.escape(BUDGET_TAIL), str(e.value))
        assert m, str(e.value)
        assert int(m[1]) > 10**7 and 0 < int(m[2]) < 10**6 and float(m[3]) >= 4.0
        # The same field with a thousand levels is well inside the budget.
        assert len(tc.contour_lines(z, 10, 10, levels[::1000])) > 100

    @pytest.mark.parametrize("w, h, n", [(1, 5, 5), (5, 1, 5), (0, 0, 0)])
    def test_degenerate_grid_is_empty(self, w, h, n):
        assert tc.contour_lines([0.0] * n, w, h, [0.5]) == []

    @pytest.mark.parametrize("fn, extra", [
        ("contour_lines", ([0.5],)),
        ("contourf_image", ([0.0, 1.0], b"\0" * 8, 1)),
    ])
    def test_grid_errors(self, fn, extra):
        f = getattr(tc, fn)
        with pytest.raises(ValueError) as e:
            f([0.0] * 5, 3, 2, *extra)
        assert str(e.value) == (f"{fn}: grid is 3x2 = 6 values but only 5 were given; "
                                "expected 2 rows of 3 values, flattened row by row")
        with pytest.raises(ValueError) as e:
            f([0.0], 2**63, 4, *extra)
        assert str(e.value) == f"{fn}: grid shape {2**63}x4 overflows"


RED, GREEN, BLUE = b"\xff\0\0\xff", b"\0\xff\0\xff", b"\0\0\xff\x80"


def contourf_reference(z, edges, lut, s):
    """Bilinear upsampling and band lookup, written independently with numpy."""
    h, w = z.shape
    W, H = s * (w - 1) + 1, s * (h - 1) + 1
    fy = (H - 1 - np.arange(H)) / s
    fx = np.arange(W) / s
    gy, gx = np.floor(fy).astype(int), np.floor(fx).astype(int)
    gy1, gx1 = np.minimum(gy + 1, h - 1), np.minimum(gx + 1, w - 1)
    ty, tx = (fy - gy)[:, None], (fx - gx)[None, :]
    z00, z01 = z[gy][:, gx], z[gy][:, gx1]
    z10, z11 = z[gy1][:, gx], z[gy1][:, gx1]
    a = tx * (z01 - z00) + z00
    b = tx * (z11 - z10) + z10
    v = (b - a) * ty + a
    eps = abs(edges[-1] - edges[0]) * 1e-9
    band = np.clip(np.searchsorted(edges[1:-1], v, side="right"), 0, len(edges) - 2)
    table = np.frombuffer(lut, dtype=np.uint8).reshape(-1, 4)
    out = table[band]
    finite = np.isfinite(z00) & np.isfinite(z01) & np.isfinite(z10) & np.isfinite(z11)
    inside = finite & (v >= edges[0] - eps) & (v <= edges[-1] + eps)
    out[~inside] = 0
    return out


class TestContourfImage:
    def test_matches_numpy_reference(self):
        rng = np.random.default_rng(6)
        z = rng.normal(size=(9, 13))
        z[4, 6] = np.nan
        edges = np.array([-1.5, -0.5, 0.0, 0.7, 1.2])
        lut = bytes(rng.integers(0, 256, size=16, dtype=np.uint8))
        rgba, W, H = tc.contourf_image(z.ravel(), 13, 9, edges, lut, 3)
        assert (W, H) == (37, 25)
        got = np.frombuffer(rgba, dtype=np.uint8).reshape(H, W, 4)
        want = contourf_reference(z, edges, lut, 3)
        assert np.array_equal(got, want)
        assert (got[..., 3] == 0).any() and (got[..., 3] != 0).any()

    @pytest.mark.parametrize("w, h, up, size", [(3, 2, 4, (9, 5)), (3, 2, 0, (3, 2)),
                                                (3, 2, 1, (3, 2)), (1, 4, 3, (0, 0))])
    def test_size(self, w, h, up, size):
        rgba, W, H = tc.contourf_image([0.5] * (w * h), w, h, [0.0, 1.0], RED, up)
        assert (W, H) == size and len(rgba) == W * H * 4

    def test_rows_are_flipped(self):
        # Grid row 0 is low (band 0), row 1 high (band 1); the image top is row 1.
        rgba, W, H = tc.contourf_image([0.0, 0.0, 2.0, 2.0], 2, 2, [0, 1, 2], RED + GREEN, 1)
        assert rgba == GREEN * 2 + RED * 2

    @pytest.mark.parametrize("value, want", [
        (3.0, BLUE),                 # exactly the top edge: last band, closed
        (3.0 + 2e-9, BLUE),          # within eps (3e-9) above
        (3.0 + 1e-7, b"\0" * 4),     # beyond eps: transparent
        (-2e-9, RED),                # within eps below the first edge
        (-1e-7, b"\0" * 4),
        (1.0, GREEN),                # an interior edge starts its band
        (np.nextafter(2.0, 0), GREEN),
        (2.0, BLUE),
        (NAN, b"\0" * 4),
    ])
    def test_band_boundaries(self, value, want):
        rgba, _, _ = tc.contourf_image([value] * 4, 2, 2, [0.0, 1.0, 2.0, 3.0],
                                       RED + GREEN + BLUE, 1)
        assert rgba == want * 4

    def test_overflowing_interpolation_stays_transparent(self):
        # Finite corners whose difference overflows: in the left column 0 * inf
        # gives NaN, which must not be painted with the first band; the right
        # column samples -big exactly and is painted.
        big = 1.7e308
        rgba, W, H = tc.contourf_image([big, -big, big, -big], 2, 2, [-big, big], RED, 1)
        assert rgba == (b"\0" * 4 + RED) * 2

    def test_short_band_lut(self):
        # Only band 0 is used, so a 4-byte table is enough.
        rgba, _, _ = tc.contourf_image([0.5] * 4, 2, 2, [0.0, 1.0, 2.0], RED, 1)
        assert rgba == RED * 4
        # Band 1 is used but the table stops inside it: refused, nothing read past the end.
        with pytest.raises(ValueError, match=r"^contourf_image: band_lut has 7 bytes"):
            tc.contourf_image([1.5] * 4, 2, 2, [0.0, 1.0, 2.0], RED + GREEN[:3], 1)

    def test_budget(self):
        with pytest.raises(MemoryError) as e:
            tc.contourf_image([0.0] * 4, 2, 2, [0.0, 1.0], RED, 40000)
        assert str(e.value) == ("contourf_image would allocate 40001 x 40001 px "
                                "(6.4 GB, limit 4 GB)" + BUDGET_TAIL)


def camera(elev, azim):
    """The camera basis from projecting the unit axes (scale 1, no offsets)."""
    dx, dy, depth = tc.project3d([1.5, 0.5, 0.5, 0.5], [0.5, 1.5, 0.5, 0.5], [0.5, 0.5, 1.5, 0.5],
                                 elev, azim, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1)
    # Rows: right, up, view direction; columns: x, y, z (origin row subtracted).
    m = np.array([dx, [-v for v in dy], depth])
    return m[:, :3] - m[:, 3:]


class TestProject3d:
    def test_front_view(self):
        dx, dy, depth = tc.project3d([5.0], [10.0], [1.0], 0.0, 0.0, 0.0, 10.0, 5.0, 10.0,
                                     -1.0, 4.0, 100.0, 50.0, 0.25, -0.5, 8.0)
        assert (dx[0], dy[0], depth[0]) == (100.0 - 0.25 * 8.0, 50.0 - 0.5 * 8.0, 0.0)
        np.testing.assert_allclose(camera(0, 0), np.eye(3)[[1, 2, 0]], atol=1e-15)

    @pytest.mark.parametrize("elev, azim", [(30, -60), (-10, 200), (89.9, 45), (12, 0)])
    def test_camera_is_a_rotation(self, elev, azim):
        m = camera(elev, azim)
        np.testing.assert_allclose(m @ m.T, np.eye(3), atol=1e-12)
        assert np.linalg.det(m) == pytest.approx(1.0)
        e, a = np.radians(elev), np.radians(azim)
        view = [np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)]
        np.testing.assert_allclose(m[2], view, atol=1e-12)
        assert m[1, 2] >= 0  # up points towards +z

    def test_top_view_falls_back_to_x_right(self):
        np.testing.assert_allclose(camera(90, 30), [[1, 0, 0], [0, 1, 0], [0, 0, 1]], atol=1e-12)

    def test_lengths_and_non_finite_stay_parallel(self):
        out = tc.project3d([0, 1, 2], [0, 1, 2, 3, 4], [0, NAN, 2, 3], 20, 30,
                           0, 2, 0, 2, 0, 2, 0, 0, 0, 0, 1)
        assert [len(v) for v in out] == [3, 3, 3]
        assert [math.isnan(v[1]) for v in out] == [True] * 3
        assert all(math.isfinite(v[i]) for v in out for i in (0, 2))


class TestCubeScreenBbox:
    @pytest.mark.parametrize("elev, azim", [(0, 0), (30, -60), (90, 0), (-45, 123)])
    def test_agrees_with_projected_corners(self, elev, azim):
        c = np.array([(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)], dtype=float)
        dx, dy, _ = tc.project3d(c[:, 0], c[:, 1], c[:, 2], elev, azim,
                                 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1)
        sy = [-v for v in dy]
        assert tc.cube_screen_bbox(elev, azim) == (min(dx), max(dx), min(sy), max(sy))

    def test_known_boxes(self):
        assert tc.cube_screen_bbox(0, 0) == (-0.5, 0.5, -0.5, 0.5)
        lo_x, hi_x, lo_y, hi_y = tc.cube_screen_bbox(30, -60)
        assert (lo_x, lo_y) == (-hi_x, -hi_y) and hi_x > 0.5

    def test_nan_camera(self):
        assert all(math.isinf(v) for v in tc.cube_screen_bbox(NAN, 0))


class TestArguments:
    @pytest.mark.parametrize("call, name", [
        (lambda: tc.histogram("ab", 3), "values"),
        (lambda: tc.histogram([1.0], 2.5), "bins"),
        (lambda: tc.histogram([1.0], 2, density=1), "density"),
        (lambda: tc.hist2d([1.0], [1.0], 2, 2, 0, "1", 0, 1), "xhi"),
        (lambda: tc.hexbin([1.0], None, 2, 0, 1, 0, 1), "ys"),
        (lambda: tc.gaussian_kde([1.0], [1.0], None), "bandwidth"),
        (lambda: tc.contour_lines([0.0] * 4, 2, 2, "x"), "levels"),
        (lambda: tc.contourf_image([0.0] * 4, 2, 2, [0, 1], "ab", 1), "band_lut"),
        (lambda: tc.project3d([0], [0], [0], 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, None), "scale"),
        (lambda: tc.cube_screen_bbox("a", 0), "elev"),
    ])
    def test_type_errors_name_the_argument(self, call, name):
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            call()

    def test_negative_counts_overflow(self):
        with pytest.raises(OverflowError):
            tc.histogram([1.0], -1)
        with pytest.raises(OverflowError):
            tc.contourf_image([0.0] * 4, 2, 2, [0, 1], [0, 0, 0, 256], 1)

    def test_range_must_be_a_pair(self):
        with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
            tc.histogram([1.0], 2, (0, 1, 2))
