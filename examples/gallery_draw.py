"""Data-space drawing gallery: the fast paths fed straight from numpy arrays.

1. A line of 1e6 points with NaN gaps on a log x axis.
2. Fill-between bands (one along x, one along y with swap_axes).
3. A scatter of 100,000 points with per-point colors and a common edge.
4. A small heatmap drawn at two sizes: the enlarged copy is re-derived from the
   stored values, so cell edges stay sharp instead of blurring.
"""
import pathlib

import numpy as np

import _trelvik_core as tc
from save_figure import save

W, H = 640.0, 400.0
M = 40.0  # plot margin, points
BLACK = (0, 0, 0, 255)


def lut(name):
    return tc.colormap_rgba_lut(tc.colormap_table(name), 1.0)


def frame(scene, title):
    scene.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=(255, 255, 255, 255), close=True)
    scene.add_path([(M, M), (W - M, M), (W - M, H - M), (M, H - M)], stroke_color=BLACK,
                   stroke_width=0.8, close=True)
    scene.add_text(M, M - 12, title, 13.0)


def span(lo, hi, d0, d1):
    """(a, b) with a*lo + b = d0 and a*hi + b = d1."""
    a = (d1 - d0) / (hi - lo)
    return a, d0 - a * lo


def clip_to_plot(scene):
    scene.begin_group(1, 0, 0, 1, 0, 0, clip=(M, M, W - 2 * M, H - 2 * M))


def line_log(out):
    n = 1_000_000
    x = np.geomspace(1.0, 1e4, n)
    lx = np.log10(x)
    y = np.sin(3 * lx) * np.exp(-0.2 * lx) + 0.04 * np.random.default_rng(0).standard_normal(n)
    y[200_000:240_000] = np.nan  # two gaps in the data
    y[610_000:615_000] = np.nan
    ax, bx = span(0.0, 4.0, M, W - M)  # log10 decades 0..4 across the plot
    ay, by = span(-1.3, 1.3, H - M, M)
    s = tc.Scene(W, H)
    frame(s, "1e6 points, log x axis, NaN gaps")
    clip_to_plot(s)
    s.add_line_xform(x, y, ax, bx, ay, by, (31, 119, 180, 255), stroke_width=1.0, x_scale="log")
    s.end_group()
    for decade in range(5):  # decade ticks
        px = ax * decade + bx
        s.add_path([(px, H - M), (px, H - M + 5)], stroke_color=BLACK)
        s.add_text(px - 8, H - M + 18, f"1e{decade}", 10.0)
    path = out / "draw_line_log.png"
    save(s, path, 100.0)
    return path


def bands(out):
    x = np.linspace(0, 10, 400)
    mid = np.sin(x) * 0.8
    lo, hi = mid - 0.3 - 0.04 * x, mid + 0.3 + 0.04 * x
    hi[180:190] = np.nan  # skipped, the band does not split
    ax, bx = span(0, 10, M, W - M)
    ay, by = span(-2, 2, H - M, M)
    s = tc.Scene(W, H)
    frame(s, "fill-between bands")
    clip_to_plot(s)
    s.add_band_xform(x, lo, hi, ax, bx, ay, by, (255, 127, 14, 110))
    s.add_line_xform(x, mid, ax, bx, ay, by, (214, 39, 40, 255), stroke_width=1.5)
    # a vertical band: the sequence runs along y, the bounds are x values
    seq = np.linspace(-1.8, 1.8, 200)
    s.add_band_xform(seq, 8.4 + 0.3 * np.cos(3 * seq), 9.4 + 0.2 * np.sin(4 * seq), ax, bx, ay, by,
                     (44, 160, 44, 140), swap_axes=True)
    s.end_group()
    path = out / "draw_bands.png"
    save(s, path, 100.0)
    return path


def scatter(out):
    n = 100_000
    rng = np.random.default_rng(1)
    centers = np.array([[-1.5, 0.5], [1.0, 1.0], [0.5, -1.2]])
    pick = rng.integers(0, 3, n)
    pts = centers[pick] + rng.standard_normal((n, 2)) * np.array([0.6, 0.45])
    r = np.hypot(pts[:, 0] - centers[pick, 0], pts[:, 1] - centers[pick, 1])
    colors = tc.map_colors(r, lut("viridis"), 0.0, 1.6, "linear")
    ax, bx = span(-4, 4, M, W - M)
    ay, by = span(-3.5, 3.5, H - M, M)
    s = tc.Scene(W, H)
    frame(s, "100,000 markers, per-point colors, common edge")
    clip_to_plot(s)
    s.add_markers_xform_colored(pts[:, 0], pts[:, 1], ax, bx, ay, by, "o", 5.0, colors,
                                edge_color=(20, 20, 20, 200), edge_width=0.4)
    s.end_group()
    path = out / "draw_scatter.png"
    save(s, path, 100.0)
    return path


def heatmap(out):
    ny, nx = 18, 24
    yy, xx = np.mgrid[0:ny, 0:nx]
    field = np.sin(xx / 3.0) * np.cos(yy / 2.5) + 0.05 * xx
    field[4, 6] = np.nan  # one transparent cell
    s = tc.Scene(W, H)
    frame(s, "24x18 field, origin lower, enlarged from its values")
    s.add_colormapped_image(field.ravel(), nx, ny, float(np.nanmin(field)), float(np.nanmax(field)),
                            lut("magma"), False, M, M, W - 2 * M, H - 2 * M)
    paths = []
    for dpi in (72.0, 300.0):
        path = out / f"draw_heatmap_{int(dpi)}dpi.png"
        save(s, path, dpi)
        paths.append(path)
    return paths


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    out_dir.mkdir(parents=True, exist_ok=True)
    return [line_log(out_dir), bands(out_dir), scatter(out_dir), *heatmap(out_dir)]


if __name__ == "__main__":
    import sys

    for p in render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")):
        print(p)
