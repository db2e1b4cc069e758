"""Data-space drawing benchmarks against matplotlib (Agg), end to end: data arrays
in, PNG bytes out, same page size and dpi, with matplotlib's axes, ticks and frame
turned off so both sides draw the same marks.

- line: add_line_xform of 1e6 points + to_png vs plot + savefig (default path
  simplification on both sides), for a random walk and for dense noise;
- scatter: 1e6 markers with per-point colors + to_png vs scatter(c=...) + savefig;
- heatmap: a 2000x2000 field + to_png vs imshow + savefig;
- colors: map_colors of 1e7 values vs Colormap(Normalize(...)(x), bytes=True).

Pass --quick for smaller sizes while developing.
"""
import io
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import colors as mcolors  # noqa: E402

import _trelvik_core as tc  # noqa: E402
from runner import compare, median_time  # noqa: E402

W_PT, H_PT, DPI = 640.0, 480.0, 100.0
QUICK = "--quick" in sys.argv
REPEATS = 5


def viridis_lut():
    cmap = matplotlib.colormaps["viridis"]
    return cmap(np.linspace(0, 1, 256), bytes=True).astype(np.uint8).tobytes()


def share(label, build, full):
    """Prints how much of our end-to-end time is the data-space call itself
    (the rest is rendering and PNG encoding)."""
    t_build, t_full = median_time(build, REPEATS), median_time(full, REPEATS)
    print(f"    {label}: draw call {t_build * 1e3:.1f} ms of {t_full * 1e3:.1f} ms end to end")


def bare_figure():
    fig = plt.figure(figsize=(W_PT / 72, H_PT / 72), dpi=DPI)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    return fig, ax


def savefig_png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    return buf.getvalue()


def affine(lo, hi, size, flip=False):
    """Coefficients (a, b) mapping [lo, hi] onto [0, size] (or [size, 0])."""
    a = size / (hi - lo)
    if flip:
        return -a, size + lo * a
    return a, -lo * a


def bench_line(kind):
    """kind "walk": a random walk (a long time series, the usual 1e6-point line);
    kind "noise": a sine under heavy noise, where simplification removes almost
    nothing on either side (the worst case for the renderer)."""
    n = 100_000 if QUICK else 1_000_000
    rng = np.random.default_rng(1)
    x = np.linspace(0, 100, n)
    if kind == "walk":
        y = np.cumsum(rng.standard_normal(n))
        y = 5 * (y - y.min()) / (y.max() - y.min()) - 2.5
    else:
        y = np.sin(x) + 0.3 * rng.standard_normal(n)
    ax_, bx = affine(0, 100, W_PT)
    ay, by = affine(-2.5, 2.5, H_PT, flip=True)

    def build():
        s = tc.Scene(W_PT, H_PT)
        s.add_line_xform(x, y, ax_, bx, ay, by, (31, 119, 180, 255), stroke_width=1.5)
        return s

    def ours():
        return build().to_png(dpi=DPI)

    def anchor():
        fig, ax = bare_figure()
        ax.plot(x, y, lw=1.5)
        ax.set_xlim(0, 100)
        ax.set_ylim(-2.5, 2.5)
        out = savefig_png(fig)
        plt.close(fig)
        return out

    compare(f"line ({kind}) {n:.0e} pts + PNG vs plot+savefig", ours, anchor, "matplotlib", REPEATS)
    share(f"line ({kind})", build, ours)


def bench_scatter():
    n = 100_000 if QUICK else 1_000_000
    rng = np.random.default_rng(2)
    x, y, c = rng.uniform(0, 1, n), rng.uniform(0, 1, n), rng.uniform(0, 1, n)
    lut = viridis_lut()
    ax_, bx = affine(0, 1, W_PT)
    ay, by = affine(0, 1, H_PT, flip=True)
    size_pt = 3.0  # marker diameter; matplotlib's s is its square

    def build():
        s = tc.Scene(W_PT, H_PT)
        colors = tc.map_colors(c, lut, 0.0, 1.0, "linear")
        s.add_markers_xform_colored(x, y, ax_, bx, ay, by, "o", size_pt, colors)
        return s

    def ours():
        return build().to_png(dpi=DPI)

    def anchor():
        fig, ax = bare_figure()
        ax.scatter(x, y, s=size_pt**2, c=c, cmap="viridis", vmin=0, vmax=1, linewidths=0)
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        out = savefig_png(fig)
        plt.close(fig)
        return out

    compare(f"scatter {n:.0e} colored + PNG vs scatter(c=)+savefig", ours, anchor, "matplotlib",
            REPEATS, cpu=True)
    share("scatter (map_colors + markers)", build, ours)


def bench_heatmap():
    side = 500 if QUICK else 2000
    yy, xx = np.mgrid[0:side, 0:side] / side
    field = np.sin(9 * xx) * np.cos(7 * yy) + xx
    flat = np.ascontiguousarray(field).ravel()
    lut = viridis_lut()
    lo, hi = float(field.min()), float(field.max())

    def build():
        s = tc.Scene(W_PT, H_PT)
        s.add_colormapped_image(flat, side, side, lo, hi, lut, True, 0.0, 0.0, W_PT, H_PT)
        return s

    def ours():
        return build().to_png(dpi=DPI)

    def anchor():
        fig, ax = bare_figure()
        ax.imshow(field, cmap="viridis", vmin=lo, vmax=hi, aspect="auto", interpolation="antialiased")
        out = savefig_png(fig)
        plt.close(fig)
        return out

    compare(f"heatmap {side}x{side} + PNG vs imshow+savefig", ours, anchor, "matplotlib", REPEATS,
            cpu=True)
    share("heatmap", build, ours)


def bench_colors():
    n = 1_000_000 if QUICK else 10_000_000
    v = np.random.default_rng(3).uniform(-1, 2, n)
    lut = viridis_lut()
    cmap = matplotlib.colormaps["viridis"]
    norm = mcolors.Normalize(0.0, 1.0)
    # Same work, not the same bytes: matplotlib floors t*256 into the table while
    # we round t*255, so in-range values may land one entry apart.
    ours_rows = np.array(tc.map_colors(v[:1000], lut, 0.0, 1.0, "linear"))
    assert ours_rows.shape == cmap(norm(v[:1000]), bytes=True).shape
    compare(f"map_colors {n:.0e} vs Colormap(Normalize(x), bytes=True)",
            lambda: tc.map_colors(v, lut, 0.0, 1.0, "linear"),
            lambda: cmap(norm(v), bytes=True), "matplotlib", REPEATS, cpu=True)


def main():
    bench_colors()
    if not hasattr(tc.Scene, "to_png"):
        print("to_png not built: skipping the end-to-end benchmarks")
        return
    bench_line("walk")
    bench_line("noise")
    bench_scatter()
    bench_heatmap()


if __name__ == "__main__":
    main()
