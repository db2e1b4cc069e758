"""Raster gallery: figures built from paths, groups with clips and opacity, and
images, rendered with Scene.to_png."""
import math
import pathlib

import _trelvik_core as core
from save_figure import save


def _star(cx, cy, r_out, r_in, n=5, rot=-math.pi / 2):
    pts = []
    for i in range(2 * n):
        r = r_out if i % 2 == 0 else r_in
        a = rot + i * math.pi / n
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def paths_and_strokes():
    s = core.Scene(480, 320)
    s.add_path([(0, 0), (480, 0), (480, 320), (0, 320)], fill_color=(246, 244, 238, 255), close=True)
    # a damped sine as a thick polyline, with the three join styles
    for k, (join, color) in enumerate([("miter", (200, 60, 40, 255)), ("round", (40, 110, 190, 255)),
                                       ("bevel", (60, 150, 70, 255))]):
        pts = [(30 + i * 14, 70 + k * 40 + 25 * (-1) ** i * math.exp(-i / 14)) for i in range(30)]
        s.add_path(pts, stroke_color=color, stroke_width=5, join=join)
    # dash patterns and caps
    for k, (dash, cap) in enumerate([([12, 6], "butt"), ([2, 6], "round"), ([16, 4, 2, 4], "square")]):
        y = 220 + k * 16
        s.add_path([(30, y), (230, y)], stroke_color=(30, 30, 30, 255), stroke_width=4, dash=dash, cap=cap)
    # filled stars with both fill rules
    s.add_path(_star(330, 240, 60, 24), fill_color=(250, 190, 40, 255), stroke_color=(120, 80, 0, 255),
               stroke_width=2, close=True)
    pent = [(420 + 55 * math.cos(-math.pi / 2 + i * 4 * math.pi / 5),
             240 + 55 * math.sin(-math.pi / 2 + i * 4 * math.pi / 5)) for i in range(5)]
    s.add_path(pent, fill_color=(120, 60, 170, 255), close=True, fill_rule="evenodd")
    return s


def groups_clips_opacity():
    s = core.Scene(480, 320)
    s.add_path([(0, 0), (480, 0), (480, 320), (0, 320)], fill_color=(255, 255, 255, 255), close=True)
    # translucent group: overlapping discs composite first, so no darker overlap
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    for k, color in enumerate([(220, 40, 40, 255), (40, 160, 60, 255), (40, 80, 220, 255)]):
        cx = 90 + 50 * math.cos(k * 2 * math.pi / 3)
        cy = 130 + 50 * math.sin(k * 2 * math.pi / 3)
        s.add_path([(cx + 60 * math.cos(a / 40 * 2 * math.pi), cy + 60 * math.sin(a / 40 * 2 * math.pi))
                    for a in range(40)], fill_color=color, close=True)
    s.end_group()
    # nested clips: a stripe pattern visible only where a rectangle and a circle meet
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(250, 40, 200, 160))
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(400, 180, 110))
    for i in range(-20, 40):
        x = 240 + i * 10
        s.add_path([(x, 0), (x + 5, 0), (x + 205, 320), (x + 200, 320)], fill_color=(30, 30, 30, 255), close=True)
    s.end_group()
    s.end_group()
    s.add_path([(250, 40), (450, 40), (450, 200), (250, 200)], stroke_color=(200, 0, 0, 255), stroke_width=1,
               close=True, dash=[4, 3])
    # a rotated, scaled group with its own clip
    s.begin_group(0.8 * math.cos(0.4), 0.8 * math.sin(0.4), -0.8 * math.sin(0.4), 0.8 * math.cos(0.4), 300, 215,
                  clip=(0, 0, 150, 90), opacity=0.8)
    for i in range(8):
        s.add_path([(i * 20, 0), (i * 20 + 20, 0), (i * 20 + 20, 90), (i * 20, 90)],
                   fill_color=(30 * i, 120, 255 - 30 * i, 255), close=True)
    s.end_group()
    return s


def images():
    s = core.Scene(480, 320)
    w = h = 64
    rgba = bytearray()
    for y in range(h):
        for x in range(w):
            v = math.sin(x / 6.0) * math.cos(y / 9.0)
            rgba += bytes((int(127 + 127 * v), int(127 + 127 * math.sin((x + y) / 11.0)), int(255 * y / h), 255))
    # native-ish size, downsampled and enlarged (nearest beyond 8x)
    s.add_image(bytes(rgba), w, h, 20, 20, 128, 128)
    s.add_image(bytes(rgba), w, h, 170, 20, 32, 32)
    small = b"".join(bytes((32 * x, 32 * y, 255 - 16 * (x + y), 255)) for y in range(8) for x in range(8))
    s.add_image(small, 8, 8, 220, 20, 240, 240)
    # translucent image with a soft alpha ramp, over a checkerboard
    for i in range(8):
        for j in range(4):
            if (i + j) % 2 == 0:
                s.add_path([(20 + i * 20, 170 + j * 20), (40 + i * 20, 170 + j * 20),
                            (40 + i * 20, 190 + j * 20), (20 + i * 20, 190 + j * 20)],
                           fill_color=(180, 180, 180, 255), close=True)
    ramp = bytearray()
    for y in range(4):
        for x in range(32):
            ramp += bytes((20, 60, 200, x * 8))
    s.add_image(bytes(ramp), 32, 4, 20, 170, 160, 80, flip_y=True)
    return s


def scatter():
    """20000 stamped markers (64 subpixel tiles per node) plus per-marker colors."""
    s = core.Scene(480, 320)
    s.add_path([(0, 0), (480, 0), (480, 320), (0, 320)], fill_color=(255, 255, 255, 255), close=True)
    n = 20000
    xs, ys = [], []
    seed = 12345
    for _ in range(n):
        # a small LCG keeps the example free of numpy
        seed = (seed * 1103515245 + 12345) % 2**31
        u = seed / 2**31
        seed = (seed * 1103515245 + 12345) % 2**31
        v = seed / 2**31
        r = math.sqrt(-2 * math.log(max(u, 1e-12)))
        xs.append(r * math.cos(2 * math.pi * v))
        ys.append(r * math.sin(2 * math.pi * v) * 0.6 + 0.3 * r * math.cos(2 * math.pi * v))
    # data (-4..4, -3..3) onto the left half, translucent blue dots
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(10, 10, 220, 300))
    s.add_markers_xform(xs, ys, 27.5, 120, -50, 160, "o", 3.0, (31, 119, 180, 90))
    s.end_group()
    # 400 colored squares with a common dark edge on the right half
    cols = []
    px, py = [], []
    for i in range(400):
        px.append(i % 20)
        py.append(i // 20)
        cols.append((int(12 * (i % 20)), int(90 + 8 * (i // 20)), int(255 - 12 * (i % 20)), 255))
    s.add_markers_xform_colored(px, py, 11.5, 250, 14.5, 20, "s", 9.0, cols, edge_color=(30, 30, 30, 255),
                                edge_width=1.0)
    return s


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    out = []
    for name, build, dpi in [("raster_paths", paths_and_strokes, 144), ("raster_groups", groups_clips_opacity, 144),
                             ("raster_images", images, 144), ("raster_scatter", scatter, 144)]:
        path = out_dir / f"{name}.png"
        save(build(), path, dpi)
        out.append(path)
    return out
