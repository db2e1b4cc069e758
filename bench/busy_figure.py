"""The busy figure the vector-export benchmarks share (bench_svg.py, bench_pdf.py):
a 1e5-point line, 1e4 markers, 200 text labels and a 500 x 500 heatmap on a
640 x 480 pt page, built for us and for matplotlib from the same data."""
import numpy as np

import _trelvik_core as core

W, H = 640.0, 480.0
N_LINE, N_MARK, N_LABEL, N_HEAT = 100_000, 10_000, 200, 500
PLOT = (60.0, 30.0, 560.0, 420.0)  # x, y, w, h of the plotting area in points


def data():
    rng = np.random.default_rng(5)
    x = np.linspace(0, 10, N_LINE)
    y = np.sin(x * 3) + 0.2 * rng.standard_normal(N_LINE)
    mx, my = rng.random(N_MARK) * 10, rng.random(N_MARK) * 4 - 2
    yy, xx = np.mgrid[0:N_HEAT, 0:N_HEAT] / N_HEAT
    heat = np.sin(xx * 9) * np.cos(yy * 7)
    labels = [(i % 20 * 0.5, (i // 20) * 0.4 - 2, f"label {i}") for i in range(N_LABEL)]
    return x, y, mx, my, heat, labels


def our_scene(x, y, mx, my, heat, labels):
    px, py, pw, ph = PLOT
    ax, bx = pw / 10, px
    ay, by = -ph / 4, py + ph / 2
    s = core.Scene(W, H)
    table = core.colormap_rgba_lut(core.colormap_table("viridis"), 1.0)
    s.add_colormapped_image(heat.ravel(), N_HEAT, N_HEAT, -1, 1, table, True, px, py, pw, ph)
    s.add_line_xform(x, y, ax, bx, ay, by, (31, 119, 180, 255), 1.0)
    s.add_markers_xform(mx, my, ax, bx, ay, by, "o", 4.0, (255, 127, 14, 255))
    for lx, ly, text in labels:
        s.add_text(ax * lx + bx, ay * ly + by, text, 8.0)
    return s


def mpl_figure(x, y, mx, my, heat, labels):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(W / 72, H / 72), dpi=100)
    ax = fig.add_axes([PLOT[0] / W, 1 - (PLOT[1] + PLOT[3]) / H, PLOT[2] / W, PLOT[3] / H])
    ax.imshow(heat, extent=(0, 10, -2, 2), aspect="auto", cmap="viridis", vmin=-1, vmax=1,
              interpolation="nearest")
    ax.plot(x, y, lw=1.0)
    ax.scatter(mx, my, s=16, marker="o", color=(1.0, 0.5, 0.05))
    for lx, ly, text in labels:
        ax.text(lx, ly, text, fontsize=8)
    ax.set_xlim(0, 10)
    ax.set_ylim(-2, 2)
    return fig
