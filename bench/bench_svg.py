"""SVG export of one busy figure against matplotlib's SVG backend.

The figure: a 1e5-point line, 1e4 markers, 200 text labels and a 500 x 500
heatmap on a 640 x 480 pt page. Only the export is timed: Scene.to_svg against
matplotlib's savefig(format="svg"), once with its default (text as paths) and
once with svg.fonttype="none" (text as <text>). Prints the wall-time ratios
(runner.compare) and CPU-time ratios, both output sizes, how much of ours is the base64 of the
embedded font files, and the peak extra resident memory of to_svg (measured in a
fresh process after resetting the kernel's high-water mark) relative to the
returned document.

Usage: python3 bench/bench_svg.py
"""
import io
import pathlib
import re
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from runner import compare  # noqa: E402

import _trelvik_core as core  # noqa: E402

W, H = 640.0, 480.0
N_LINE, N_MARK, N_LABEL, N_HEAT = 100_000, 10_000, 200, 500
REPEATS = 5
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
    return fig, plt


def cpu_median(fn, repeats=REPEATS):
    """Median process CPU time (all threads) of fn: steadier than wall time on a
    loaded machine, and fair to the parallel PNG encoding inside to_svg."""
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return statistics.median(times)


def peak_memory():
    """Peak extra RSS of to_svg / document size, in a fresh process."""
    # glibc keeps freed blocks resident, so the scene's build garbage (and a
    # warm-up call) would hide to_svg's own growth: hand free memory back first.
    code = f"""
import ctypes, gc, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from bench_svg import data, our_scene
s = our_scene(*data())
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
open("/proc/self/clear_refs", "w").write("5")  # reset the high-water mark
base = status("VmRSS:")
doc = s.to_svg(dpi=100.0)
print(status("VmHWM:") - base, len(doc))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    extra, size = map(int, out.split())
    return extra, size


def main():
    d = data()
    s = our_scene(*d)
    doc = s.to_svg(dpi=100.0)
    fonts = sum(len(m) for m in re.findall(r"@font-face\{[^}]*\}\n", doc))
    print(f"ours: {len(doc) / 1e6:.2f} MB, of which font files (base64) {fonts / 1e6:.2f} MB ({100 * fonts / len(doc):.0f}%)")

    extra, size = peak_memory()
    print(f"to_svg peak extra memory {extra / 1e6:.1f} MB for a {size / 1e6:.2f} MB document: x{extra / size:.2f}")

    try:
        fig, plt = mpl_figure(*d)
    except ImportError:
        print("matplotlib is not installed: no anchor timings")
        return

    def mpl_svg(fonttype):
        def run():
            with plt.rc_context({"svg.fonttype": fonttype}):
                buf = io.BytesIO()
                fig.savefig(buf, format="svg", dpi=100)
                return buf.getvalue()
        return run

    for fonttype in ("path", "none"):
        size = len(mpl_svg(fonttype)())
        print(f"matplotlib svg.fonttype={fonttype}: {size / 1e6:.2f} MB")
    for fonttype, label in (("path", "text as paths"), ("none", "fonttype none")):
        compare(f"to_svg vs savefig svg ({label})", lambda: s.to_svg(dpi=100.0), mpl_svg(fonttype),
                "matplotlib", REPEATS)
        ours, theirs = cpu_median(lambda: s.to_svg(dpi=100.0)), cpu_median(mpl_svg(fonttype))
        print(f"    cpu: ours {ours * 1e3:.1f} ms, matplotlib {theirs * 1e3:.1f} ms, ratio x{theirs / ours:.2f}")


if __name__ == "__main__":
    main()
