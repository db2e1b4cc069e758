"""Drawing speed against the fastest CPU rasterizers a user could pick instead:
Blend2D (blend2d-python, synchronous context: one thread) and Skia
(skia-python, raster surface), each drawing the same picture on a 2000x1500 px
page. Drawing only: no PNG encoding on any side.

- ours: Scene._render_rgba(dpi=72), the render to_png runs before it encodes
  (1 pt = 1 px at 72 dpi). It includes handing the 12 MB of pixels to Python
  as bytes; that copy is timed on its own and printed.
- Blend2D: a fresh image, filled white, drawn into, context ended. Paths and
  images are built before timing; the Python calls that draw remain in the
  timing (one per shape; only the marker workload makes many of them, and its
  bare call overhead is printed beside it).
- Skia: a fresh N32 surface cleared white, then a picture recorded before
  timing is played into it, so no Python call per shape is timed.

Workloads: (a) a 1e6-point random walk stroked 1 px wide, no simplification;
(b) 2000 random 20-gons filled at alpha 0.5; (c) 2000 labels of about 20
characters at 10 pt (Liberation Sans on every side); (d) a 500x500 image scaled
to 1800x1400; (e) 1e5 circle markers, 8 px, filled and edged 1 px.

Each workload prints the median wall time and the median CPU time (all
threads of the process) of every side, and for each the speed ratio
best-anchor / ours (> 1: we are faster). The
pictures are then compared (mean absolute RGB difference per channel, and the
ink, mean darkness, of both; text only by ink, since glyph rasterization and
hinting differ) against the bounds in CHECKS.

By default the script runs itself twice: pinned to one core with
`taskset -c 0` (oneTBB then starts no worker thread, which is checked and
printed) and on all cores. Options: --quick (fewer repeats), --only NAME[,NAME]
(workloads line, polygons, labels, image, markers), --save DIR (PNGs of every
side, for looking), --child (one pass in this process, as it is pinned).
"""
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

W, H = 2000, 1500
ROOT = pathlib.Path(__file__).resolve().parent.parent
FONT = ROOT / "fonts" / "LiberationSans-Regular.ttf"
QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 7

# (mean absolute RGB difference at most, ink ratio within) per workload: the
# sides antialias differently (coverage rules, gamma-free but differently
# rounded blending), the stamped markers sit on a 1/8 px grid, our image is
# area-resampled where the anchors filter bilinearly; 1e5 overlapping markers
# stack their edges' antialiasing differences, which Skia's thinner-looking
# edges show most; and text differs by
# rasterizer and hinting, so text is checked by ink and by where the ink is:
# the inked pixels (darkness > 8) of both must overlap, intersection over
# union at least LABEL_IOU. Skia draws black text lighter (its text contrast
# and gamma thin dark glyphs), hence the wide ink bound.
CHECKS = {
    "line": (6.0, 0.10),
    "polygons": (2.0, 0.03),
    "labels": (None, 0.40),
    "image": (3.0, 0.02),
    "markers": (10.0, 0.05),
}


def arg_value(name):
    if name in sys.argv:
        i = sys.argv.index(name)
        if i + 1 < len(sys.argv):
            return sys.argv[i + 1]
    return None


# ---- the data ---------------------------------------------------------------------


def walk_points(n=1_000_000, seed=1):
    rng = np.random.default_rng(seed)
    x = np.linspace(20, W - 20, n)
    y = np.cumsum(rng.standard_normal(n))
    y = 60 + (H - 120) * (y - y.min()) / (y.max() - y.min())
    return x, y


def polygons(n=2000, k=20, seed=2):
    """Star-shaped random 20-gons (angles sorted, radii jittered), colors at alpha 0.5."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        cx, cy = rng.uniform(0, W), rng.uniform(0, H)
        r = rng.uniform(20, 120)
        ang = np.sort(rng.uniform(0, 2 * np.pi, k))
        rad = r * rng.uniform(0.4, 1.0, k)
        pts = np.column_stack([cx + rad * np.cos(ang), cy + rad * np.sin(ang)])
        color = tuple(int(v) for v in rng.integers(0, 256, 3)) + (128,)
        out.append((pts, color))
    return out


def labels(n=2000):
    cols, dx, dy = 16, W / 16, (H - 20) / (n // 16)
    return [(6 + (i % cols) * dx, 14 + (i // cols) * dy, f"label {i:04d} of series") for i in range(n)]


def smooth_image(side=500):
    yy, xx = np.mgrid[0:side, 0:side].astype(np.float64) / side
    img = np.empty((side, side, 4), np.uint8)
    img[..., 0] = 128 + 100 * np.sin(6 * xx) * np.cos(4 * yy)
    img[..., 1] = 128 + 100 * np.sin(5 * (xx + yy))
    img[..., 2] = 128 + 100 * np.cos(7 * xx - 3 * yy)
    img[..., 3] = 255
    return img


LABEL_IOU = 0.75
IMAGE_RECT = (100.0, 50.0, 1800.0, 1400.0)


def marker_points(n=100_000, seed=3):
    rng = np.random.default_rng(seed)
    return rng.uniform(10, W - 10, n), rng.uniform(10, H - 10, n)


LINE_COLOR = (31, 119, 180, 255)
MARKER_D, MARKER_FILL, MARKER_EDGE, MARKER_EDGE_W = 8.0, (200, 30, 30, 120), (0, 0, 0, 200), 1.0


# ---- ours -------------------------------------------------------------------------


def ours_scene(name, core):
    s = core.Scene(W, H)
    if name == "line":
        x, y = walk_points()
        s.add_line_xform(x, y, 1.0, 0.0, 1.0, 0.0, LINE_COLOR, stroke_width=1.0, simplify=False)
    elif name == "polygons":
        for pts, color in polygons():
            s.add_path([tuple(p) for p in pts], fill_color=color, close=True)
    elif name == "labels":
        for x, y, text in labels():
            s.add_text(x, y, text, 10.0)
    elif name == "image":
        img = smooth_image()
        s.add_image(img.tobytes(), img.shape[1], img.shape[0], *IMAGE_RECT)
    elif name == "markers":
        x, y = marker_points()
        s.add_markers_xform(x, y, 1.0, 0.0, 1.0, 0.0, "o", MARKER_D, MARKER_FILL,
                            edge_color=MARKER_EDGE, edge_width=MARKER_EDGE_W)
    return s


def ours_pixels(scene):
    w, h, px = scene._render_rgba(dpi=72)
    return np.frombuffer(px, np.uint8).reshape(h, w, 4)


# ---- Blend2D ------------------------------------------------------------------------


def b2d_color(c):
    # This binding takes a color as (b, g, r, a) floats in 0..1.
    return (c[2] / 255.0, c[1] / 255.0, c[0] / 255.0, c[3] / 255.0)


def blend2d_side(name):
    import blend2d as b

    img = b.BLImage(W, H)
    prep = {}
    if name == "line":
        x, y = walk_points()
        p = b.BLPath()
        p.move_to(float(x[0]), float(y[0]))
        for xi, yi in zip(x[1:].tolist(), y[1:].tolist()):
            p.line_to(xi, yi)
        prep["path"] = p
    elif name == "polygons":
        items = []
        for pts, color in polygons():
            p = b.BLPath()
            p.move_to(*pts[0])
            for q in pts[1:]:
                p.line_to(*q)
            p.close()
            items.append((p, b2d_color(color)))
        prep["items"] = items
    elif name == "labels":
        face = b.BLFontFace.create_from_file(str(FONT))
        font = b.BLFont()
        font.create_from_face(face, 10.0)
        prep["font"] = font
        prep["labels"] = [(b.BLPoint(x, y), t) for x, y, t in labels()]
    elif name == "image":
        # The binding hands out copies of an image's pixels, never a view: the
        # source is loaded through Blend2D's own PNG codec instead.
        import tempfile

        from PIL import Image

        with tempfile.TemporaryDirectory() as tmp:
            Image.fromarray(smooth_image()).save(f"{tmp}/src.png")
            src = b.BLImage()
            src.readFromFile(f"{tmp}/src.png")
        prep["src"] = src
        prep["rect"] = b.BLRect(*IMAGE_RECT)
    elif name == "markers":
        x, y = marker_points()
        prep["pts"] = list(zip(x.tolist(), y.tolist()))

    def draw():
        ctx = b.BLContext(img)
        ctx.set_fill_style((1.0, 1.0, 1.0, 1.0))
        ctx.fill_all()
        if name == "line":
            ctx.set_stroke_style(b2d_color(LINE_COLOR))
            ctx.stroke_width = 1.0
            ctx.set_stroke_caps(b.BLStrokeCap.CAP_ROUND)
            ctx.stroke_join = b.BLStrokeJoin.JOIN_ROUND
            ctx.stroke_path(prep["path"])
        elif name == "polygons":
            for p, color in prep["items"]:
                ctx.set_fill_style(color)
                ctx.fill_path(p)
        elif name == "labels":
            ctx.set_fill_style((0.0, 0.0, 0.0, 1.0))
            font = prep["font"]
            for pt, text in prep["labels"]:
                ctx.fill_text(pt, font, text)
        elif name == "image":
            ctx.blit_image(prep["rect"], prep["src"])
        elif name == "markers":
            ctx.set_fill_style(b2d_color(MARKER_FILL))
            ctx.set_stroke_style(b2d_color(MARKER_EDGE))
            ctx.stroke_width = MARKER_EDGE_W
            r = MARKER_D / 2
            fill, stroke = ctx.fill_circle, ctx.stroke_circle
            for px, py in prep["pts"]:
                fill(px, py, r)
                stroke(px, py, r)
        ctx.flush()

    def pixels():
        return img.getDataAsNumPy()[..., [2, 1, 0, 3]]  # BGRA in memory

    return draw, pixels


def blend2d_call_overhead():
    """Seconds of 2e5 bare drawing calls that draw nothing (radius 0): the
    Python share of the Blend2D marker timing."""
    import blend2d as b

    img = b.BLImage(W, H)
    ctx = b.BLContext(img)
    x, y = marker_points()
    pts = list(zip(x.tolist(), y.tolist()))
    fill, stroke = ctx.fill_circle, ctx.stroke_circle
    t0 = time.perf_counter()
    for px, py in pts:
        fill(px, py, 0.0)
        stroke(px, py, 0.0)
    dt = time.perf_counter() - t0
    ctx.flush()
    return dt


# ---- Skia ---------------------------------------------------------------------------


def skia_color(c):
    import skia

    return skia.ColorSetARGB(c[3], c[0], c[1], c[2])


def skia_side(name):
    import skia

    rec = skia.PictureRecorder()
    canvas = rec.beginRecording(skia.Rect(0, 0, W, H))
    if name == "line":
        x, y = walk_points()
        path = skia.Path()
        path.moveTo(float(x[0]), float(y[0]))
        for xi, yi in zip(x[1:].tolist(), y[1:].tolist()):
            path.lineTo(xi, yi)
        paint = skia.Paint(AntiAlias=True, Color=skia_color(LINE_COLOR), Style=skia.Paint.kStroke_Style,
                           StrokeWidth=1.0, StrokeCap=skia.Paint.kRound_Cap, StrokeJoin=skia.Paint.kRound_Join)
        canvas.drawPath(path, paint)
    elif name == "polygons":
        for pts, color in polygons():
            path = skia.Path()
            path.addPoly([skia.Point(float(a), float(b)) for a, b in pts], True)
            canvas.drawPath(path, skia.Paint(AntiAlias=True, Color=skia_color(color)))
    elif name == "labels":
        font = skia.Font(skia.Typeface.MakeFromFile(str(FONT)), 10.0)
        font.setEdging(skia.Font.Edging.kAntiAlias)
        # Unhinted outlines at fractional positions, as the other two draw them.
        font.setHinting(skia.FontHinting.kNone)
        font.setSubpixel(True)
        font.setLinearMetrics(True)
        paint = skia.Paint(AntiAlias=True, Color=skia.ColorBLACK)
        for x, y, text in labels():
            canvas.drawString(text, x, y, font, paint)
    elif name == "image":
        img = skia.Image.fromarray(smooth_image(), colorType=skia.kRGBA_8888_ColorType)
        x, y, w, h = IMAGE_RECT
        canvas.drawImageRect(img, skia.Rect(0, 0, 500, 500), skia.Rect.MakeXYWH(x, y, w, h),
                             skia.SamplingOptions(skia.FilterMode.kLinear))
    elif name == "markers":
        x, y = marker_points()
        fill = skia.Paint(AntiAlias=True, Color=skia_color(MARKER_FILL))
        edge = skia.Paint(AntiAlias=True, Color=skia_color(MARKER_EDGE), Style=skia.Paint.kStroke_Style,
                          StrokeWidth=MARKER_EDGE_W)
        r = MARKER_D / 2
        for px, py in zip(x.tolist(), y.tolist()):
            canvas.drawCircle(px, py, r, fill)
            canvas.drawCircle(px, py, r, edge)
    picture = rec.finishRecordingAsPicture()
    state = {}

    def draw():
        surface = skia.Surface.MakeRasterN32Premul(W, H)
        c = surface.getCanvas()
        c.clear(skia.ColorWHITE)
        picture.playback(c)
        state["surface"] = surface

    def pixels():
        return state["surface"].makeImageSnapshot().toarray(colorType=skia.kRGBA_8888_ColorType)

    return draw, pixels


# ---- one pass -----------------------------------------------------------------------


def threads():
    return len(os.listdir("/proc/self/task"))


def compare_pictures(name, ours, other):
    a = ours[..., :3].astype(np.int16)
    b = other[..., :3].astype(np.int16)
    mad = float(np.abs(a - b).mean())
    ink_a = float(255 - a.mean())
    ink_b = float(255 - b.mean())
    ink_ratio = ink_a / ink_b if ink_b > 0 else float("inf")
    max_mad, ink_tol = CHECKS[name]
    ok = abs(ink_ratio - 1) <= ink_tol and (max_mad is None or mad <= max_mad)
    iou = None
    if max_mad is None:
        inked_a = (255 - a.mean(axis=-1)) > 8
        inked_b = (255 - b.mean(axis=-1)) > 8
        iou = float((inked_a & inked_b).sum() / max((inked_a | inked_b).sum(), 1))
        ok = ok and iou >= LABEL_IOU
    return mad, ink_ratio, iou, ok


def child(names):
    import _trelvik_core as core

    cores = len(os.sched_getaffinity(0))
    copy_src = np.zeros(W * H * 4, np.uint8)
    t_copy = statistics.median(_timed(lambda: bytes(copy_src)) for _ in range(7))
    print(f"--- {cores} core(s) allowed; load {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}; "
          f"12 MB pixels handed to Python: {t_copy * 1e3:.1f} ms of ours")
    before = threads()
    rows = []
    for name in names:
        scene = ours_scene(name, core)
        sides = {"ours": lambda s=scene: s._render_rgba(dpi=72)}
        pix = {"ours": lambda s=scene: ours_pixels(s)}
        for label, make in (("Blend2D", blend2d_side), ("Skia", skia_side)):
            draw, pixels = make(name)
            sides[label] = draw
            pix[label] = pixels
        for fn in sides.values():
            fn()  # warm-up: first-use allocations, pools, glyph caches
        if name == names[0]:
            print(f"    pool threads our render started: {threads() - before}")
        walls = {k: [] for k in sides}
        cpus = {k: [] for k in sides}
        for _ in range(REPEATS):
            for label, fn in sides.items():
                c0, t0 = time.process_time(), time.perf_counter()
                fn()
                walls[label].append(time.perf_counter() - t0)
                cpus[label].append(time.process_time() - c0)
        med = {k: statistics.median(v) for k, v in walls.items()}
        cpu = {k: statistics.median(v) for k, v in cpus.items()}
        best = min(("Blend2D", "Skia"), key=lambda k: med[k])
        ratio = med[best] / med["ours"]
        # CPU time (all threads of the process): on a shared machine the
        # steadier measure of work. The anchors run one thread, so theirs is
        # their wall time on an idle core; ours is the sum over our threads.
        best_cpu = min(("Blend2D", "Skia"), key=lambda k: cpu[k])
        ratio_cpu = cpu[best_cpu] / cpu["ours"]
        extra = ""
        if name == "markers":
            extra = f"  (Blend2D's bare Python calls: {blend2d_call_overhead() * 1e3:.0f} ms)"
        print(f"{name:<9} wall ms: ours {med['ours'] * 1e3:7.1f}  Blend2D {med['Blend2D'] * 1e3:7.1f}"
              f"  Skia {med['Skia'] * 1e3:7.1f}  best {best:<7} x{ratio:5.2f} | cpu ms: ours"
              f" {cpu['ours'] * 1e3:7.1f}  Blend2D {cpu['Blend2D'] * 1e3:7.1f}  Skia {cpu['Skia'] * 1e3:7.1f}"
              f"  best {best_cpu:<7} x{ratio_cpu:5.2f}{extra}")
        # Pictures after timing: each side draws once more into its own target.
        ours_px = pix["ours"]()
        checks = []
        for label in ("Blend2D", "Skia"):
            sides[label]()
            other = pix[label]()
            mad, ink, iou, ok = compare_pictures(name, ours_px, other)
            where = f", inked IoU {iou:.2f}" if iou is not None else ""
            checks.append(f"{label}: mean|d| {mad:.2f}, ink ours/{label} {ink:.3f}{where}"
                          f" {'ok' if ok else 'MISMATCH'}")
            save = arg_value("--save")
            if save:
                from PIL import Image

                pathlib.Path(save).mkdir(parents=True, exist_ok=True)
                Image.fromarray(np.ascontiguousarray(other[..., :4])).save(f"{save}/{name}_{label}.png")
                Image.fromarray(np.ascontiguousarray(ours_px)).save(f"{save}/{name}_ours.png")
        max_mad, ink_tol = CHECKS[name]
        bound = (f"mean|d| <= {max_mad}, " if max_mad is not None else f"inked IoU >= {LABEL_IOU}, ") \
            + f"ink within {ink_tol:.0%}"
        print(f"          picture check ({bound}): " + "; ".join(checks))
        rows.append((name, med, best, ratio))
    return rows


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    names = ["line", "polygons", "labels", "image", "markers"]
    only = arg_value("--only")
    if only:
        names = [n for n in names if n in only.split(",")]
    if "--child" in sys.argv:
        child(names)
        return
    args = [a for a in sys.argv[1:] if a != "--child"]
    me = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", *args]
    print(f"machine: {os.cpu_count()} logical processors; uptime: "
          + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("== ours pinned to one core (taskset -c 0; the anchors run one thread anyway) ==", flush=True)
    subprocess.run(["taskset", "-c", "0", *me], check=True)
    print("== all cores ==", flush=True)
    subprocess.run(me, check=True)


if __name__ == "__main__":
    main()
