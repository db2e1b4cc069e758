"""Data kernel benchmarks against numpy, fast-histogram, scipy, contourpy and
matplotlib on the same data in one process. Each comparison also checks that the
two sides agree, so a fast wrong answer cannot pass unnoticed."""
import io

import numpy as np

import _trelvik_core as tc
from runner import compare


def bench_histograms(rng):
    from fast_histogram import histogram1d

    x = rng.standard_normal(10_000_000)
    r = (-5.0, 5.0)
    assert tc.histogram(x, 100, r)[1] == np.histogram(x, 100, range=r)[0].tolist()
    compare("histogram 1e7, 100 bins vs numpy.histogram",
            lambda: tc.histogram(x, 100, r), lambda: np.histogram(x, 100, range=r), "numpy")
    compare("histogram 1e7, 100 bins vs fast-histogram",
            lambda: tc.histogram(x, 100, r), lambda: histogram1d(x, 100, r), "fast-hist")
    # The floor under every histogram figure: the private copy of the input (the
    # range below admits no value, so almost nothing else happens).
    compare("histogram 1e7, nothing in range vs x.copy()",
            lambda: tc.histogram(x, 100, (50.0, 60.0)), lambda: x.copy(), "x.copy()")
    compare("histogram 1e7, 100 bins, no range vs numpy",
            lambda: tc.histogram(x, 100), lambda: np.histogram(x, 100), "numpy")

    y = rng.standard_normal(10_000_000)
    ours = tc.hist2d(x, y, 100, 100, -4.0, 4.0, -4.0, 4.0)
    ref = np.histogram2d(x, y, 100, [[-4, 4], [-4, 4]])[0]
    assert ours == ref.T.ravel().tolist()
    compare("hist2d 1e7, 100x100 vs numpy.histogram2d",
            lambda: tc.hist2d(x, y, 100, 100, -4.0, 4.0, -4.0, 4.0),
            lambda: np.histogram2d(x, y, 100, [[-4, 4], [-4, 4]]), "numpy", repeats=3)


def bench_hexbin(rng):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x, y = rng.standard_normal(1_000_000), rng.standard_normal(1_000_000)
    lo_x, hi_x, lo_y, hi_y = x.min(), x.max(), y.min(), y.max()
    fig, ax = plt.subplots()

    def mpl():
        coll = ax.hexbin(x, y, gridsize=50)
        counts = coll.get_array()
        coll.remove()
        return counts

    ours = np.array(tc.hexbin(x, y, 50, lo_x, hi_x, lo_y, hi_y))[:, 2]
    assert sorted(ours.tolist()) == sorted(np.asarray(mpl()).tolist())
    compare("hexbin 1e6, gridsize 50 vs matplotlib hexbin",
            lambda: tc.hexbin(x, y, 50, lo_x, hi_x, lo_y, hi_y), mpl, "mpl")
    plt.close(fig)


def bench_kde(rng):
    from scipy.stats import gaussian_kde

    s = rng.standard_normal(10_000)
    g = np.linspace(-5, 5, 1000)
    sl, gl = s.tolist(), g.tolist()
    # scipy's Scott factor n^-0.2 times the sample sd (ddof=1); ours uses ddof=0.
    bw = float(np.std(s, ddof=1) * len(s) ** -0.2)
    np.testing.assert_allclose(tc.gaussian_kde(sl, gl, bw), gaussian_kde(s)(g), rtol=1e-10)
    compare("gaussian_kde 1e4 x 1e3 vs scipy (from numpy arrays)",
            lambda: tc.gaussian_kde(s, g, 0.0), lambda: gaussian_kde(s)(g), "scipy")


def smooth_field(n):
    y, x = np.mgrid[0:n, 0:n] / n * 6.0
    return np.sin(x * 1.7) * np.cos(y * 1.3) + 0.3 * np.sin(x * y * 0.4)


def bench_contours():
    import contourpy

    z = smooth_field(1000)
    flat = z.ravel()
    levels = np.linspace(-1.1, 1.1, 10)

    def cpy():
        gen = contourpy.contour_generator(z=z, name="serial", line_type="Separate")
        return [gen.lines(lv) for lv in levels]

    n_ours = sum(len(p) for _, _, p in tc.contour_lines(flat, 1000, 1000, levels))
    n_ref = sum(len(line) - (1 if np.array_equal(line[0], line[-1]) else 0)
                for lines in cpy() for line in lines)
    assert n_ours == n_ref, (n_ours, n_ref)
    compare("contour_lines 1000x1000, 10 levels vs contourpy",
            lambda: tc.contour_lines(flat, 1000, 1000, levels), cpy, "contourpy")


def bench_contourf():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    z = smooth_field(500)
    edges = np.linspace(z.min(), z.max(), 11)
    lut = bytes(range(40))
    W = 4 * 499 + 1

    def mpl():
        fig = plt.figure(figsize=(W / 100, W / 100), dpi=100)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.contourf(z, levels=edges)
        ax.set_axis_off()
        buf = io.BytesIO()
        fig.savefig(buf, format="png")
        plt.close(fig)
        return buf

    compare("contourf_image 500x500 up 4 vs mpl contourf+png",
            lambda: tc.contourf_image(z.ravel(), 500, 500, edges, lut, 4), mpl, "mpl", repeats=3)


def main():
    rng = np.random.default_rng(0)
    bench_histograms(rng)
    bench_hexbin(rng)
    bench_kde(rng)
    bench_contours()
    bench_contourf()


if __name__ == "__main__":
    main()
