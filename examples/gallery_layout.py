"""Layout solver and nice ticks, drawn as what they compute.

layout_grid.png: a 2x3 grid with unequal column widths and row heights, two
spanning axes, a horizontal and a vertical colorbar band, a suptitle and a legend
band. Band sizes come from real measurements: the y tick band is as wide as the
widest `nice_ticks` label, title and label bands as tall as the font's line.
Every reserved rectangle is filled in its band's color and named.

ticks_strip.png: ten axes, one per range (ordinary, tiny, huge, negative,
reversed, degenerate and non-finite), with the ticks and labels `nice_ticks`
returns for each.
"""
import math
import pathlib

import _trelvik_core as tc
from save_figure import save

DPI = 144.0
INK = (30, 30, 30, 255)
GREY = (110, 110, 110, 255)

BAND_COLORS = {
    "cell": (235, 235, 235, 255),
    "title": (255, 205, 150, 255),
    "ylabel": (180, 215, 250, 255),
    "y_tick": (150, 190, 240, 255),
    "plot": (255, 255, 255, 255),
    "x_tick": (190, 235, 190, 255),
    "xlabel": (150, 215, 150, 255),
    "cbar": (215, 175, 235, 255),
}


def rect_path(scene, r, fill=None, stroke=None, width=0.75):
    if r.w <= 0 or r.h <= 0:
        return
    pts = [(r.x, r.y), (r.x1, r.y), (r.x1, r.y1), (r.x, r.y1)]
    scene.add_path(pts, stroke_color=stroke, stroke_width=width, fill_color=fill, close=True)


def line(scene, x0, y0, x1, y1, color=INK, width=0.75):
    scene.add_path([(x0, y0), (x1, y1)], stroke_color=color, stroke_width=width)


def text_height(scene, size):
    ascent, descent, _ = scene.font_vmetrics(size)
    return ascent + abs(descent)


def centred_text(scene, r, text, size, color=INK):
    """Text centred in rect r; skipped when it does not fit."""
    w = scene.measure_text(text, size)
    ascent, descent, _ = scene.font_vmetrics(size)
    if w > r.w + 0.5 or ascent + abs(descent) > r.h + 0.5:
        return
    baseline = r.y + (r.h + ascent - abs(descent)) / 2
    scene.add_text(r.x + (r.w - w) / 2, baseline, text, size, color)


def rotated_label(scene, r, text, size):
    """A y label: text turned 90 degrees, centred in the band."""
    w = scene.measure_text(text, size)
    ascent, descent, _ = scene.font_vmetrics(size)
    if w > r.h or ascent + abs(descent) > r.w + 0.5:
        return
    cx, cy = r.x + r.w / 2, r.y + r.h / 2
    # rotation by -90 degrees about (cx, cy)
    scene.begin_group(0.0, -1.0, 1.0, 0.0, cx - cy, cy + cx)
    scene.add_text(cx - w / 2, cy + (ascent - abs(descent)) / 2, text, size, INK)
    scene.end_group()


def draw_axes(scene, ax, name, xr, yr, tick_size):
    for band in ("cell", "title", "ylabel", "y_tick", "x_tick", "xlabel", "cbar"):
        rect_path(scene, getattr(ax, band), fill=BAND_COLORS[band])
    p = ax.plot
    rect_path(scene, p, fill=BAND_COLORS["plot"], stroke=INK)
    centred_text(scene, ax.title, f"{name}: title", 10.0)
    centred_text(scene, ax.xlabel, "xlabel", 8.0, GREY)
    rotated_label(scene, ax.ylabel, "ylabel", 8.0)
    c = ax.cbar
    if c.w > 0 and c.h > 0:
        horizontal = c.w > c.h
        steps = 24
        for i in range(steps):
            t = i / (steps - 1)
            col = (int(68 + 185 * t), int(1 + 230 * t), int(84 + 20 * t), 255)
            if horizontal:
                seg = (c.x + c.w * i / steps, c.y + 2, c.w / steps + 0.3, c.h - 4)
            else:
                seg = (c.x + 3, c.y1 - c.h * (i + 1) / steps, c.w - 6, c.h / steps + 0.3)
            x, y, w, h = seg
            scene.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)],
                           fill_color=col, close=True)
    # ticks on both axes, placed from the same nice_ticks lists the bands were sized for
    asc, desc, _ = scene.font_vmetrics(tick_size)
    for v, label in tc.nice_ticks(*xr):
        x = p.x + (v - xr[0]) / (xr[1] - xr[0]) * p.w
        line(scene, x, p.y1, x, p.y1 + 3)
        w = scene.measure_text(label, tick_size)
        scene.add_text(x - w / 2, p.y1 + 3 + asc, label, tick_size, INK)
    for v, label in tc.nice_ticks(*yr):
        y = p.y1 - (v - yr[0]) / (yr[1] - yr[0]) * p.h
        line(scene, p.x - 3, y, p.x, y)
        w = scene.measure_text(label, tick_size)
        scene.add_text(p.x - 4 - w, y + (asc - abs(desc)) / 2, label, tick_size, INK)
    centred_text(scene, p, f"plot {name}", 9.0, GREY)


def render_grid(out_dir):
    W, H = 720.0, 480.0
    probe = tc.Scene(W, H)
    tick_size = 7.0
    title_h = text_height(probe, 10.0) + 4
    label_h = text_height(probe, 8.0) + 2
    tick_h = text_height(probe, tick_size) + 4

    # (name, span, x range, y range, extra bands)
    axes = [
        ("A", (0, 0, 1, 2), (0.0, 10.0), (-1.0, 1.0), dict(cbar_h=12.0)),
        ("B", (0, 2, 2, 1), (0.0, 1.0), (0.0, 25000.0), dict(cbar_w=16.0, right_pad_w=6.0)),
        ("C", (1, 0, 1, 1), (-5.0, 5.0), (0.0, 1e-3), {}),
        ("D", (1, 1, 1, 1), (1990.0, 2020.0), (0.0, 100.0), dict(left_min_w=40.0)),
    ]
    cells, spans = [], []
    for name, span, xr, yr, extra in axes:
        y_tick_w = max(probe.measure_text(s, tick_size) for _, s in tc.nice_ticks(*yr)) + 5
        bands = dict(title_h=title_h, xlabel_h=label_h, ylabel_w=label_h, x_tick_h=tick_h,
                     y_tick_w=y_tick_w, cbar_w=0.0, cbar_h=0.0, left_min_w=0.0,
                     right_pad_w=4.0)
        bands.update(extra)
        cells.append(tuple(bands[k] for k in ("title_h", "xlabel_h", "ylabel_w", "x_tick_h",
                                               "y_tick_w", "cbar_w", "cbar_h", "left_min_w",
                                               "right_pad_w")))
        spans.append(span)

    lay = tc.solve_layout(W, H, 2, 3, cells, outer_margin=10.0, hspace=12.0, wspace=12.0,
                          suptitle_h=28.0, legend_w=96.0, spans=spans,
                          width_ratios=[1.0, 1.5, 1.2], height_ratios=[1.6, 1.0])

    scene = tc.Scene(W, H)
    scene.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=(250, 250, 247, 255), close=True)
    rect_path(scene, lay.suptitle, fill=(250, 225, 120, 255))
    centred_text(scene, lay.suptitle,
                 "solve_layout: 2x3 grid, ratios 1 : 1.5 : 1.2 and 1.6 : 1, two spans", 13.0)
    rect_path(scene, lay.legend, fill=(225, 225, 225, 255), stroke=GREY)
    leg = lay.legend
    y = leg.y + 16
    scene.add_text(leg.x + 8, y, "legend band", 9.0, INK)
    for band in ("title", "ylabel", "y_tick", "plot", "x_tick", "xlabel", "cbar"):
        y += 16
        scene.add_path([(leg.x + 8, y - 8), (leg.x + 20, y - 8), (leg.x + 20, y + 1),
                        (leg.x + 8, y + 1)], fill_color=BAND_COLORS[band], stroke_color=GREY,
                       stroke_width=0.5, close=True)
        scene.add_text(leg.x + 25, y, band, 8.0, INK)
    for (name, _, xr, yr, _), ax in zip(axes, lay.axes):
        draw_axes(scene, ax, name, xr, yr, tick_size)
    path = out_dir / "layout_grid.png"
    save(scene, path, DPI)
    return path


TICK_RANGES = [
    ("0 .. 1", 0.0, 1.0, 7),
    ("0 .. 10, max 5", 0.0, 10.0, 5),
    ("tiny: 0 .. 1e-10", 0.0, 1e-10, 7),
    ("huge: 0 .. 1e20", 0.0, 1e20, 7),
    ("negative: -273.15 .. -40", -273.15, -40.0, 7),
    ("reversed: 100 .. 0", 100.0, 0.0, 7),
    ("-1 .. 1, max 5", -1.0, 1.0, 5),
    ("no multiple inside: 0.1 .. 0.4, max 2", 0.1, 0.4, 2),
    ("degenerate: 3 .. 3", 3.0, 3.0, 7),
    ("non-finite: -inf .. 0", -math.inf, 0.0, 7),
]


def render_ticks(out_dir):
    W, row_h, top = 720.0, 44.0, 34.0
    H = top + row_h * len(TICK_RANGES) + 10
    scene = tc.Scene(W, H)
    scene.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=(255, 255, 255, 255), close=True)
    scene.add_text(14, 22, "nice_ticks for ten ranges (value positions and exact labels)", 13.0,
                   INK)
    x0, x1 = 215.0, 640.0
    size = 7.0
    asc, _, _ = scene.font_vmetrics(size)
    for i, (caption, vmin, vmax, max_ticks) in enumerate(TICK_RANGES):
        y = top + row_h * i + 18
        scene.add_text(14, y + 4, caption, 9.0, INK)
        line(scene, x0, y, x1, y, GREY, 1.0)
        ticks = tc.nice_ticks(vmin, vmax, max_ticks)
        lo, hi = min(vmin, vmax), max(vmin, vmax)
        for v, label in ticks:
            if math.isfinite(lo) and math.isfinite(hi) and hi > lo:
                x = x0 + (v - lo) / (hi - lo) * (x1 - x0)
            else:
                x = (x0 + x1) / 2  # a single tick on a degenerate axis
            line(scene, x, y - 4, x, y + 4, INK, 1.0)
            w = scene.measure_text(label, size)
            scene.add_text(x - w / 2, y + 6 + asc, label, size, INK)
    path = out_dir / "ticks_strip.png"
    save(scene, path, DPI)
    return path


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    return [render_grid(out_dir), render_ticks(out_dir)]


if __name__ == "__main__":
    import sys

    print(render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")))
