"""Data kernel gallery: each picture is drawn from what one kernel returns.

1. A density histogram of a two-component mixture, with the true density on top.
2. A hist2d heatmap of a correlated Gaussian cloud.
3. A hexbin plot: every hexagon is drawn from one (x, y, count) triple.
4. Violins: kernel density estimates mirrored around each group's axis.
5. Filled contours (contourf_image) with contour lines of the same known field.
6. A 3D wireframe seen from four cameras (project3d, cube_screen_bbox).
"""
import math
import pathlib

import numpy as np

import _trelvik_core as tc
from save_figure import save

W, H = 640.0, 440.0
M = 50.0
BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
GRID = (200, 200, 200, 255)


def lut(name):
    return np.frombuffer(tc.colormap_rgba_lut(tc.colormap_table(name), 1.0),
                         dtype=np.uint8).reshape(256, 4)


def palette(i, alpha=255):
    r, g, b = tc.categorical_palette("tab10")[i]
    return (r, g, b, alpha)


def span(lo, hi, d0, d1):
    """(a, b) with a*lo + b = d0 and a*hi + b = d1."""
    a = (d1 - d0) / (hi - lo)
    return a, d0 - a * lo


class Axes:
    """A data box mapped onto the plot rectangle [x0, x1] x [y0, y1] (device)."""

    def __init__(self, scene, xlim, ylim, rect=(M, M, W - M, H - M)):
        self.s = scene
        self.x0, self.y0, self.x1, self.y1 = rect
        self.ax, self.bx = span(*xlim, self.x0, self.x1)
        self.ay, self.by = span(*ylim, self.y1, self.y0)
        self.xlim, self.ylim = xlim, ylim

    def pt(self, x, y):
        return (self.ax * x + self.bx, self.ay * y + self.by)

    def frame(self, title, xticks=(), yticks=()):
        s = self.s
        s.add_path([(self.x0, self.y0), (self.x1, self.y0), (self.x1, self.y1),
                    (self.x0, self.y1)], stroke_color=BLACK, stroke_width=0.8, close=True)
        s.add_text(self.x0, self.y0 - 10, title, 13.0)
        for t in xticks:
            px, _ = self.pt(t, 0)
            s.add_path([(px, self.y1), (px, self.y1 + 4)], stroke_color=BLACK)
            s.add_text(px - 8, self.y1 + 16, f"{t:g}", 9.0)
        for t in yticks:
            _, py = self.pt(0, t)
            s.add_path([(self.x0 - 4, py), (self.x0, py)], stroke_color=BLACK)
            s.add_text(self.x0 - 36, py + 3, f"{t:g}", 9.0)


def new_scene():
    s = tc.Scene(W, H)
    s.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=WHITE, close=True)
    return s


def histogram_density(out):
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.normal(-1.5, 0.6, 30_000), rng.normal(1.2, 1.0, 70_000)])
    edges, dens = tc.histogram(x, 60, (-4.0, 5.0), True)
    s = new_scene()
    a = Axes(s, (-4.0, 5.0), (0.0, 0.32))
    for lo, hi, d in zip(edges[:-1], edges[1:], dens):
        s.add_path([a.pt(lo, 0), a.pt(lo, d), a.pt(hi, d), a.pt(hi, 0)],
                   fill_color=palette(0, 200), stroke_color=WHITE, stroke_width=0.5, close=True)
    g = np.linspace(-4, 5, 400)
    pdf = (0.3 * np.exp(-0.5 * ((g + 1.5) / 0.6) ** 2) / (0.6 * math.sqrt(2 * math.pi))
           + 0.7 * np.exp(-0.5 * ((g - 1.2) / 1.0) ** 2) / math.sqrt(2 * math.pi))
    s.add_path([a.pt(u, v) for u, v in zip(g, pdf)], stroke_color=palette(3), stroke_width=1.8)
    a.frame("histogram(density=True), 60 bins, 1e5 samples; red: true density",
            [-4, -2, 0, 2, 4], [0, 0.1, 0.2, 0.3])
    path = out / "kernels_histogram.png"
    save(s, path, 100.0)
    return path


def heatmap_rgba(values, cmap, vmax):
    idx = np.clip((np.asarray(values) / vmax * 255).astype(int), 0, 255)
    return lut(cmap)[idx]


def hist2d_heatmap(out):
    rng = np.random.default_rng(2)
    n = 400_000
    x = rng.standard_normal(n)
    y = 0.6 * x + 0.8 * rng.standard_normal(n)
    nx, ny = 80, 60
    counts = np.array(tc.hist2d(x, y, nx, ny, -3.5, 3.5, -3.0, 3.0)).reshape(ny, nx)
    rgba = heatmap_rgba(counts, "viridis", counts.max())[::-1]  # row 0 is the lowest y
    s = new_scene()
    a = Axes(s, (-3.5, 3.5), (-3.0, 3.0))
    s.add_image(rgba.tobytes(), nx, ny, a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0)
    a.frame("hist2d 80 x 60 bins, 4e5 correlated points", [-3, -2, -1, 0, 1, 2, 3],
            [-3, -2, -1, 0, 1, 2, 3])
    path = out / "kernels_hist2d.png"
    save(s, path, 100.0)
    return path


def hexbin_plot(out):
    rng = np.random.default_rng(3)
    n = 200_000
    x = rng.standard_normal(n)
    y = np.sin(2 * x) + 0.5 * rng.standard_normal(n)
    xl, yl = (-3.5, 3.5), (-2.5, 2.5)
    t = np.array(tc.hexbin(x, y, 30, *xl, *yl))
    sx = t[1, 0] - t[0, 0]
    nxp1 = int(np.argmax(t[1:, 1] > t[0, 1])) + 1  # lattice A row length
    sy = t[nxp1, 1] - t[0, 1]
    hexagon = [(0, sy / 3), (sx / 2, sy / 6), (sx / 2, -sy / 6), (0, -sy / 3),
               (-sx / 2, -sy / 6), (-sx / 2, sy / 6)]
    colors = lut("magma_r" if "magma_r" in tc.list_colormaps() else "magma")
    vmax = np.log1p(t[:, 2].max())
    s = new_scene()
    a = Axes(s, xl, yl)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0))
    for cx, cy, c in t:
        if c == 0:
            continue
        k = int(np.log1p(c) / vmax * 255)
        col = tuple(int(v) for v in colors[k])
        s.add_path([a.pt(cx + dx, cy + dy) for dx, dy in hexagon], fill_color=col,
                   stroke_color=col, stroke_width=0.3, close=True)
    s.end_group()
    a.frame(f"hexbin gridsize 30: {len(t)} cells from (x, y, count) triples, log colour",
            [-3, -2, -1, 0, 1, 2, 3], [-2, -1, 0, 1, 2])
    path = out / "kernels_hexbin.png"
    save(s, path, 100.0)
    return path


def violins(out):
    rng = np.random.default_rng(4)
    groups = [rng.normal(0, 1, 400), np.concatenate([rng.normal(-1.5, 0.5, 300),
                                                     rng.normal(1.5, 0.5, 300)]),
              rng.gamma(2.0, 0.8, 500) - 1.5, rng.standard_t(3, 300)]
    s = new_scene()
    a = Axes(s, (0.4, 4.6), (-5.0, 5.0))
    grid = np.linspace(-5, 5, 300)
    for i, g in enumerate(groups):
        d = np.array(tc.gaussian_kde(g.tolist(), grid.tolist(), 0.0))
        half = 0.42 * d / d.max()
        c = i + 1
        left = [a.pt(c - h, v) for h, v in zip(half, grid)]
        right = [a.pt(c + h, v) for h, v in zip(half[::-1], grid[::-1])]
        s.add_path(left + right, fill_color=palette(i, 170), stroke_color=palette(i),
                   stroke_width=1.0, close=True)
        med = float(np.median(g))
        s.add_path([a.pt(c - 0.12, med), a.pt(c + 0.12, med)], stroke_color=BLACK,
                   stroke_width=1.5)
        s.add_text(a.pt(c, 0)[0] - 20, a.y1 + 16, ["normal", "bimodal", "gamma", "t(3)"][i], 10.0)
    a.frame("violins from gaussian_kde (automatic bandwidth), median marked", (),
            [-4, -2, 0, 2, 4])
    path = out / "kernels_violin.png"
    save(s, path, 100.0)
    return path


def contour_field(w, h):
    y, x = np.mgrid[0:h, 0:w]
    u, v = x / (w - 1) * 4 - 2, y / (h - 1) * 3 - 1.5
    return (np.exp(-((u - 0.7) ** 2 + (v - 0.3) ** 2) * 2) - np.exp(-((u + 0.8) ** 2 + (v + 0.4) ** 2) * 1.5)
            + 0.15 * u)


def contours(out):
    w, h, up = 61, 46, 4
    z = contour_field(w, h)
    edges = np.linspace(z.min(), z.max(), 12)
    colors = lut("RdBu")
    band_lut = bytes(b for k in range(len(edges) - 1)
                     for b in colors[int(255 - k * 255 / (len(edges) - 2))])
    rgba, iw, ih = tc.contourf_image(z.ravel(), w, h, edges, band_lut, up)
    s = new_scene()
    # Grid index space: column 0..w-1 across, row 0 at the bottom.
    a = Axes(s, (0.0, w - 1.0), (0.0, h - 1.0))
    half = 0.5 / up  # the raster's outer pixels are centred on the grid's border
    x0, y0 = a.pt(-half, h - 1 + half)
    x1, y1 = a.pt(w - 1 + half, -half)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0))
    s.add_image(rgba, iw, ih, x0, y0, x1 - x0, y1 - y0)
    for li, closed, pts in tc.contour_lines(z.ravel(), w, h, edges[1:-1]):
        s.add_path([a.pt(px, py) for px, py in pts], stroke_color=(30, 30, 30, 255),
                   stroke_width=0.9, close=closed)
    s.end_group()
    a.frame("contourf_image (upsample 4) + contour_lines: two Gaussian bumps on a slope",
            [0, 10, 20, 30, 40, 50, 60], [0, 15, 30, 45])
    path = out / "kernels_contours.png"
    save(s, path, 100.0)
    return path


def wireframe(out):
    n = 25
    g = np.linspace(-2, 2, n)
    X, Y = np.meshgrid(g, g)
    Z = np.exp(-(X ** 2 + Y ** 2)) * np.cos(2 * X) + 0.1 * Y
    box = (-2.0, 4.0, -2.0, 4.0, float(Z.min()), float(Z.max() - Z.min()))
    views = [(30, -60), (30, 30), (60, 120), (10, 210)]
    s = new_scene()
    pw, ph = W / 2, H / 2
    for k, (elev, azim) in enumerate(views):
        ox, oy = (k % 2) * pw, (k // 2) * ph
        bx0, bx1, by0, by1 = tc.cube_screen_bbox(elev, azim)
        scale = 0.8 * min(pw / (bx1 - bx0), (ph - 20) / (by1 - by0))
        ccx, ccy = ox + pw / 2, oy + 10 + ph / 2
        scx, scy = (bx0 + bx1) / 2, (by0 + by1) / 2

        def proj(xs, ys, zs):
            return tc.project3d(xs, ys, zs, elev, azim, *box, ccx, ccy, scx, scy, scale)

        # Cube edges: the twelve segments between corners that differ in one axis.
        lo, hi = (box[0], box[0] + box[1]), (box[4], box[4] + box[5])
        corners = [(x, y, z) for x in lo for y in lo for z in hi]
        for i, p in enumerate(corners):
            for q in corners[i + 1:]:
                if sum(u != v for u, v in zip(p, q)) == 1:
                    dx, dy, _ = proj([p[0], q[0]], [p[1], q[1]], [p[2], q[2]])
                    s.add_path(list(zip(dx, dy)), stroke_color=GRID, stroke_width=0.8)
        for lines in (zip(X, Y, Z), zip(X.T, Y.T, Z.T)):
            for xs, ys, zs in lines:
                dx, dy, depth = proj(xs, ys, zs)
                shade = int(150 - 120 * (np.mean(depth) + 0.5))
                s.add_path(list(zip(dx, dy)), stroke_color=(shade // 3, shade // 2, min(255, shade + 80), 255),
                           stroke_width=0.9)
        s.add_text(ox + 10, oy + 16, f"elev {elev}, azim {azim}", 11.0)
    path = out / "kernels_wireframe.png"
    save(s, path, 100.0)
    return path


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    out_dir.mkdir(parents=True, exist_ok=True)
    return [histogram_density(out_dir), hist2d_heatmap(out_dir), hexbin_plot(out_dir),
            violins(out_dir), contours(out_dir), wireframe(out_dir)]


if __name__ == "__main__":
    import sys
    for p in render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")):
        print(p)
