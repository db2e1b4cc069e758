"""Color gallery: a sheet of every registered colormap as a labelled strip, and a
color-vision-deficiency comparison of viridis, jet and a red-green map.

Each strip is a 256 x 1 RGBA image stretched over its rectangle. The labels give
the map's perceptual-uniformity roughness ("u", 0 = evenly spaced steps) and its
CVD safety ratio ("cvd", 1 = unaffected): on the sheet the worst of the three
deficiencies, on the comparison the ratio for the deficiency shown.
"""
import pathlib

import _trelvik_core as tc
from save_figure import save

KINDS = ["protanopia", "deuteranopia", "tritanopia"]
BLACK = (0, 0, 0, 255)
GRAY = (90, 90, 90, 255)
FRAME = (160, 160, 160, 255)


def strip(scene, table, x, y, w, h):
    scene.add_image(tc.colormap_rgba_lut(table, 1.0), 256, 1, x, y, w, h)
    scene.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], stroke_color=FRAME,
                   stroke_width=0.4, close=True)


def worst_cvd(table):
    return min(tc.cvd_safety_ratio(table, k) for k in KINDS)


def colormap_sheet(out_dir):
    names = tc.list_colormaps()
    cols, margin, top, row_h = 3, 16.0, 44.0, 14.0
    name_w, strip_w, metric_w = 78.0, 120.0, 76.0
    col_w = name_w + strip_w + metric_w + 14.0
    rows = -(-len(names) // cols)
    width = 2 * margin + cols * col_w
    height = top + rows * row_h + margin
    s = tc.Scene(width, height)
    s.add_path([(0, 0), (width, 0), (width, height), (0, height)], fill_color=(255, 255, 255, 255),
               close=True)
    s.add_text(margin, 20.0, f"All {len(names)} built-in colormaps", 13.0, BLACK)
    s.add_text(margin, 34.0, "u = perceptual-uniformity roughness (0 = even steps);  "
               "cvd = worst CVD safety ratio over protanopia, deuteranopia, tritanopia "
               "(1 = unaffected)", 7.5, GRAY)
    for i, name in enumerate(names):
        col, row = divmod(i, rows)
        x = margin + col * col_w
        y = top + row * row_h
        table = tc.colormap_table(name)
        s.add_text(x, y + 8.5, name, 7.0, BLACK)
        strip(s, table, x + name_w, y, strip_w, row_h - 4.0)
        label = f"u {tc.perceptual_uniformity(table):.2f}  cvd {worst_cvd(table):.2f}"
        s.add_text(x + name_w + strip_w + 6.0, y + 8.5, label, 6.5, GRAY)
    path = out_dir / "color_colormaps.png"
    save(s, path, 144.0)
    return path


def cvd_comparison(out_dir):
    red_green = tc.colormap_table_from_stops([(0.0, (200, 0, 0)), (1.0, (0, 150, 0))], "oklab")
    maps = [("viridis", tc.colormap_table("viridis")), ("jet", tc.colormap_table("jet")),
            ("red-green (Oklab stops)", red_green)]
    views = [("normal vision", None)] + [(k, k) for k in KINDS]
    margin, top, label_w, strip_w, strip_h, row_h = 16.0, 40.0, 118.0, 150.0, 22.0, 58.0
    gap = 14.0
    width = 2 * margin + label_w + len(views) * (strip_w + gap)
    height = top + len(maps) * row_h + margin
    s = tc.Scene(width, height)
    s.add_path([(0, 0), (width, 0), (width, height), (0, height)], fill_color=(255, 255, 255, 255),
               close=True)
    s.add_text(margin, 20.0, "Colormaps as seen with color-vision deficiencies "
               "(Machado et al. 2009, severity 1)", 12.0, BLACK)
    for j, (title, _) in enumerate(views):
        s.add_text(margin + label_w + j * (strip_w + gap), top - 4.0, title, 8.0, GRAY)
    for i, (name, table) in enumerate(maps):
        y = top + i * row_h
        s.add_text(margin, y + 13.0, name, 9.0, BLACK)
        s.add_text(margin, y + 25.0, f"uniformity u = {tc.perceptual_uniformity(table):.3f}",
                   7.0, GRAY)
        for j, (_, kind) in enumerate(views):
            x = margin + label_w + j * (strip_w + gap)
            shown = table if kind is None else [tc.simulate_cvd(c, kind) for c in table]
            strip(s, shown, x, y + 4.0, strip_w, strip_h)
            if kind is None:
                note = f"worst cvd = {worst_cvd(table):.3f}"
            else:
                note = (f"cvd = {tc.cvd_safety_ratio(table, kind):.3f}   "
                        f"u = {tc.perceptual_uniformity(shown):.3f}")
            s.add_text(x, y + strip_h + 15.0, note, 7.0, GRAY)
    path = out_dir / "color_cvd.png"
    save(s, path, 144.0)
    return path


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    return [colormap_sheet(out_dir), cvd_comparison(out_dir)]


if __name__ == "__main__":
    import sys

    for p in render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")):
        print(p)
