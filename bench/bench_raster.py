"""Raster output against its anchors, side by side in one process.

- PNG encoder: a 4000x3000 photo-like RGBA image; ours is Scene + add_image at
  dpi 72 + to_png, the anchor Pillow's PNG writer at compress_level=6.
- Path rendering: 300 random 50-vertex paths, filled and stroked, 1600x1200 px;
  the anchor is matplotlib's RendererAgg.draw_path alone (no figure machinery, no
  encoding), ours is the whole to_png (rendering plus PNG encoding).
- Peak memory of to_png relative to the raster size W x H x 4, measured in a
  fresh subprocess as the peak resident set during the call (VmHWM, reset just
  before it) minus the resident set before it; the returned bytes count.

Usage: python3 bench/bench_raster.py [--quick]
"""
import io
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from runner import compare  # noqa: E402

import _trelvik_core as core  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 5


def photo_like(w, h, seed=0):
    """Smooth structure plus sensor-like noise: what photos look like to a PNG
    filter (neither flat nor random)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, 4), np.uint8)
    img[..., 0] = np.clip(128 + 90 * np.sin(x / 97.0) * np.cos(y / 61.0) + rng.normal(0, 4, (h, w)), 0, 255)
    img[..., 1] = np.clip(110 + 80 * np.sin((x + y) / 143.0) + rng.normal(0, 4, (h, w)), 0, 255)
    img[..., 2] = np.clip(90 + 60 * np.cos(x / 211.0 - y / 87.0) + rng.normal(0, 4, (h, w)), 0, 255)
    img[..., 3] = 255
    return img


def bench_png():
    from PIL import Image

    w, h = 4000, 3000
    img = photo_like(w, h)
    raw = img.tobytes()
    pil = Image.fromarray(img, "RGBA")
    scene = core.Scene(w, h)
    scene.add_image(raw, w, h, 0, 0, w, h)

    def ours():
        return scene.to_png(dpi=72)

    def anchor():
        buf = io.BytesIO()
        pil.save(buf, format="PNG", compress_level=6)
        return buf.getvalue()

    ratio = compare("PNG encode 4000x3000 photo-like RGBA", ours, anchor, "Pillow", REPEATS)
    ours_size, anchor_size = len(ours()), len(anchor())
    print(f"{'':<48} size ours {ours_size / 1e6:.2f} MB, Pillow {anchor_size / 1e6:.2f} MB,"
          f" ours/Pillow {ours_size / anchor_size:.3f}")
    return ratio


def random_paths(n=300, vertices=50, w=1600, h=1200, seed=1):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        pts = np.column_stack([cx + rng.normal(0, w / 6, vertices), cy + rng.normal(0, h / 6, vertices)])
        fill = tuple(int(v) for v in rng.integers(0, 256, 3)) + (160,)
        edge = tuple(int(v) for v in rng.integers(0, 256, 3)) + (255,)
        out.append((pts, fill, edge))
    return out


def bench_paths():
    from matplotlib.backends.backend_agg import RendererAgg
    from matplotlib.path import Path
    from matplotlib.transforms import IdentityTransform

    w, h = 1600, 1200
    paths = random_paths(w=w, h=h)
    scene = core.Scene(w, h)  # dpi 72: one device pixel per point
    for pts, fill, edge in paths:
        scene.add_path([tuple(p) for p in pts], stroke_color=edge, stroke_width=1.5, fill_color=fill, close=True)

    mpl_paths = [(Path(np.vstack([pts, pts[:1]]), closed=True), fill, edge) for pts, fill, edge in paths]
    ident = IdentityTransform()

    def ours():
        return scene.to_png(dpi=72)

    def anchor():
        r = RendererAgg(w, h, 72)
        gc = r.new_gc()
        gc.set_linewidth(1.5)
        for path, fill, edge in mpl_paths:
            gc.set_foreground([c / 255 for c in edge])
            r.draw_path(gc, path, ident, [c / 255 for c in fill])
        return r

    return compare("300 paths x 50 vertices, fill+stroke, 1600x1200", ours, anchor, "mpl Agg", REPEATS)


def bench_scatter():
    """Not a target of its own: stamped markers against matplotlib's marker
    blitting, 200k circles at 200 dpi (ours includes PNG encoding)."""
    from matplotlib.backends.backend_agg import RendererAgg
    from matplotlib.markers import MarkerStyle
    from matplotlib.path import Path
    from matplotlib.transforms import Affine2D, IdentityTransform

    n, w, h, dpi = 200_000, 640, 480, 200
    rng = np.random.default_rng(2)
    x, y = rng.normal(0, 1, n), rng.normal(0, 1, n)
    ax, bx, ay, by = 70.0, 320.0, -50.0, 240.0
    scene = core.Scene(w, h)
    scene.add_markers_xform(x, y, ax, bx, ay, by, "o", 4.0, (31, 119, 180, 128))
    k = dpi / 72
    pts = Path(np.column_stack([(ax * x + bx) * k, h * k - (ay * y + by) * k]))
    marker = MarkerStyle("o")
    marker_path = marker.get_path()
    marker_trans = marker.get_transform() + Affine2D().scale(4.0 * k)

    def ours():
        return scene.to_png(dpi=dpi)

    def anchor():
        r = RendererAgg(int(w * k), int(h * k), dpi)
        gc = r.new_gc()
        gc.set_linewidth(0)
        gc.set_alpha(128 / 255)
        r.draw_markers(gc, marker_path, marker_trans, pts, IdentityTransform(), (31 / 255, 119 / 255, 180 / 255, 1))
        return r

    return compare("200k stamped circles at 200 dpi (with PNG)", ours, anchor, "mpl Agg", REPEATS)


PEAK_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import _trelvik_core as core
    kind, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    s = core.Scene(w, h)
    if kind == "image":
        img = np.full((h, w, 4), 255, np.uint8)
        img[..., 0] = (np.arange(w) % 251)[None, :]
        img[..., 1] = (np.arange(h) % 241)[:, None]
        s.add_image(img.tobytes(), w, h, 0, 0, w, h)
        del img
    else:
        rng = np.random.default_rng(0)
        for _ in range(200):
            pts = [tuple(p) for p in rng.uniform(0, 1, (20, 2)) * (w, h)]
            s.add_path(pts, stroke_color=(0, 0, 0, 255), fill_color=(200, 100, 50, 120), close=True)
    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    s.to_png(dpi=72)  # warm up pools and allocator
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the peak resident set (VmHWM) to the current one
    before = status("VmRSS:")
    png = s.to_png(dpi=72)
    print((status("VmHWM:") - before) / (w * h * 4))
""")


def bench_peak_memory():
    env = dict(os.environ)
    results = []
    for kind, w, h in [("paths", 6000, 4000), ("image", 4000, 3000)]:
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, kind, str(w), str(h)], env=env,
                             capture_output=True, text=True, check=True)
        ratio = float(out.stdout.strip())
        print(f"peak memory of to_png, {kind} {w}x{h}: {ratio:.2f} x (W x H x 4)")
        results.append(ratio)
    return results


if __name__ == "__main__":
    bench_png()
    bench_paths()
    bench_scatter()
    bench_peak_memory()
