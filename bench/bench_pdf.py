"""PDF export of one busy figure against matplotlib's PDF backend.

The figure (the same as bench_svg.py's): a 1e5-point line, 1e4 markers, 200 text
labels and a 500 x 500 heatmap on a 640 x 480 pt page. Only the export is timed:
Scene.to_pdf against matplotlib's savefig(format="pdf"), both at 100 dpi for the
embedded raster. Prints the wall-time ratio (runner.compare), both file sizes,
and the subsetting ratio: the embedded font programs (as subset, and as stored
compressed) against the full font files they come from.

Usage: python3 bench/bench_pdf.py [--quick]
"""
import io
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from runner import compare  # noqa: E402

import _trelvik_core as core  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 7
W, H = 640.0, 480.0
N_LINE, N_MARK, N_LABEL, N_HEAT = 100_000, 10_000, 200, 500
PLOT = (60.0, 30.0, 560.0, 420.0)  # x, y, w, h of the plotting area in points
DPI = 100.0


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


def font_programs(pdf):
    """(subset bytes, stored bytes) of every embedded font program."""
    import pypdf

    page = pypdf.PdfReader(io.BytesIO(pdf)).pages[0]
    subset = stored = 0
    for name, ref in page["/Resources"].get("/Font", {}).items():
        cid = ref.get_object()["/DescendantFonts"][0].get_object()
        desc = cid["/FontDescriptor"].get_object()
        prog = (desc.get("/FontFile2") or desc.get("/FontFile3")).get_object()
        subset += len(prog.get_data())
        stored += len(prog._data)  # the compressed stream as written
    return subset, stored


def main():
    d = data()
    s = our_scene(*d)
    pdf = s.to_pdf(dpi=DPI)
    print(f"ours: {len(pdf) / 1e6:.3f} MB")
    try:
        sub, stored = font_programs(pdf)
        full = len(core.body_font_bytes())
        print(f"subsetting: body font file {full / 1e3:.1f} KB -> subset {sub / 1e3:.1f} KB "
              f"(x{sub / full:.3f}), stored compressed {stored / 1e3:.1f} KB (x{stored / full:.3f})")
    except ImportError:
        print("pypdf is not installed: no subsetting ratio")

    try:
        fig = mpl_figure(*d)
    except ImportError:
        print("matplotlib is not installed: no anchor timings")
        return

    def mpl_pdf():
        buf = io.BytesIO()
        fig.savefig(buf, format="pdf", dpi=DPI)
        return buf.getvalue()

    theirs = mpl_pdf()
    print(f"matplotlib: {len(theirs) / 1e6:.3f} MB; size ours/matplotlib x{len(pdf) / len(theirs):.2f}")
    compare("to_pdf, 1e5 line + 1e4 markers + 200 labels + 500^2 heatmap", lambda: s.to_pdf(dpi=DPI),
            mpl_pdf, anchor_name="matplotlib", repeats=REPEATS)
    compare("to_pdf tagged, same figure", lambda: s.to_pdf(tagged=True, title="bench", dpi=DPI),
            mpl_pdf, anchor_name="matplotlib", repeats=REPEATS)


if __name__ == "__main__":
    main()
