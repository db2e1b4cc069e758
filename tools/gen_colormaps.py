#!/usr/bin/env python3
"""Generate data/color_tables.inc: the built-in colormap tables and palettes.

The module carries the tables as constant bytes so it needs none of the packages
that publish them at run time. Run this once (with matplotlib >= 3.10, cmocean,
colorcet and seaborn installed) and commit the output; CI never runs it.

Every table is the source colormap sampled at 256 evenly spaced points from 0 to 1
(for 256-entry maps that is each stored entry; twilight has 510 entries), and
every float channel becomes a byte by round(x * 255) with halves away from zero.
colorcet's own hex palettes truncate instead; we round its float data like every
other source so that one rule holds for the whole registry.
"""
import argparse
import pathlib
import sys

import numpy as np

CATEGORIES = ["perceptually_uniform", "sequential", "diverging", "cyclic", "miscellaneous"]

COLORMAPS = {
    "perceptually_uniform": "cividis inferno magma plasma viridis",
    "sequential": (
        "Blues BuGn BuPu GnBu Grays Greens Greys OrRd Oranges PuBu PuBuGn PuRd Purples "
        "RdPu Reds Wistia YlGn YlGnBu YlOrBr YlOrRd afmhot autumn binary bone cet_bgy "
        "cet_bgyw cet_blues cet_bmw cet_bmy cet_dimgray cet_fire cet_gouldian cet_gray "
        "cet_kb cet_kbc cet_kbgyw cet_kg cet_kgy cet_kr cmo_algae cmo_amp cmo_deep "
        "cmo_dense cmo_gray cmo_haline cmo_ice cmo_matter cmo_oxy cmo_rain cmo_solar "
        "cmo_speed cmo_tempo cmo_thermal cmo_turbid cool copper gist_gray gist_grey "
        "gist_heat gist_yarg gist_yerg gray grays grey hot pink spring summer winter"),
    "diverging": (
        "BrBG PRGn PiYG PuOr RdBu RdGy RdYlBu RdYlGn Spectral berlin bwr cet_bjy cet_bkr "
        "cet_bky cet_bwy cet_coolwarm cet_cwr cet_gwv cmo_balance cmo_curl cmo_delta "
        "cmo_diff cmo_tarn coolwarm managua seismic vanimo"),
    "cyclic": "cet_colorwheel cet_isolum cmo_phase hsv twilight twilight_shifted",
    "miscellaneous": (
        "CMRmap brg cet_rainbow cet_rainbow4 cmo_topo cubehelix flag gist_earth gist_ncar "
        "gist_rainbow gist_stern gnuplot gnuplot2 jet nipy_spectral ocean prism rainbow "
        "terrain turbo"),
}

# Names that share another name's table.
ALIASES = {"Greys": "Grays", "grays": "Grays", "gist_grey": "gist_gray",
           "gist_yerg": "gist_yarg", "grey": "gray"}

MPL_PALETTES = ["Accent", "Dark2", "Paired", "Pastel1", "Pastel2", "Set1", "Set2", "Set3",
                "tab10", "tab20", "tab20b", "tab20c"]
GLASBEY = ["cet_glasbey", "cet_glasbey_cool", "cet_glasbey_dark", "cet_glasbey_hv",
           "cet_glasbey_light", "cet_glasbey_warm"]
SEABORN = ["sns_bright", "sns_colorblind", "sns_dark", "sns_deep", "sns_muted", "sns_pastel"]
# Okabe & Ito, "Color Universal Design" (2008), in their published order.
OKABE_ITO = [(0, 0, 0), (230, 159, 0), (86, 180, 233), (0, 158, 115), (240, 228, 66),
             (0, 114, 178), (213, 94, 0), (204, 121, 167)]
PALETTE_SIZES = {"Accent": 8, "Dark2": 8, "Paired": 12, "Pastel1": 9, "Pastel2": 8, "Set1": 9,
                 "Set2": 8, "Set3": 12, "okabe_ito": 8, "tab10": 10, "tab20": 20,
                 "tab20b": 20, "tab20c": 20, **{n: 256 for n in GLASBEY},
                 **{n: 10 for n in SEABORN}}


def to_bytes(rgb_floats):
    a = np.asarray(rgb_floats, dtype=np.float64)[:, :3]
    if not np.all((a >= 0) & (a <= 1)):
        raise SystemExit("source color outside [0, 1]")
    return np.floor(a * 255.0 + 0.5).astype(np.uint8)


def source_cmap(name):
    import cmocean
    import colorcet
    import matplotlib

    if name.startswith("cet_"):
        return colorcet.cm[name[4:]]
    if name.startswith("cmo_"):
        return cmocean.cm.cmap_d[name[4:]]
    return matplotlib.colormaps[name]


def colormap_table(name):
    cmap = source_cmap(name)
    table = to_bytes(cmap(np.linspace(0.0, 1.0, 256)))
    assert table.shape == (256, 3)
    return table


def palette_colors(name):
    import colorcet
    import matplotlib
    import seaborn

    if name in MPL_PALETTES:
        colors = to_bytes(matplotlib.colormaps[name].colors)
    elif name in GLASBEY:
        colors = to_bytes(colorcet.cm[name[4:]].colors)
    elif name in SEABORN:
        colors = to_bytes(seaborn.color_palette(name[4:]))
    else:
        colors = np.array(OKABE_ITO, dtype=np.uint8)
    assert len(colors) == PALETTE_SIZES[name], name
    return colors


def c_bytes(values, indent="    ", per_line=24):
    values = [int(v) for v in np.asarray(values).reshape(-1)]
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ",".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def c_triples(colors, indent="    ", per_line=6):
    items = ["{{%d, %d, %d}}" % tuple(int(v) for v in c) for c in colors]
    return "\n".join(indent + ", ".join(items[i:i + per_line]) + ","
                     for i in range(0, len(items), per_line))


def check_telling_rows(tables):
    t = tables
    assert tuple(t["viridis"][0]) == (68, 1, 84) and tuple(t["viridis"][1]) == (68, 2, 86)
    assert tuple(t["viridis"][254]) == (251, 231, 35) and tuple(t["viridis"][255]) == (253, 231, 37)
    assert all(tuple(t["gray"][i]) == (i, i, i) for i in range(256))
    for n in ("binary", "gist_yarg"):
        assert tuple(t[n][0]) == (255,) * 3 and tuple(t[n][128]) == (127,) * 3
        assert tuple(t[n][255]) == (0,) * 3
    assert tuple(t["jet"][0]) == (0, 0, 128) and tuple(t["jet"][255]) == (128, 0, 0)
    assert tuple(t["twilight"][0]) == (226, 217, 226) == tuple(t["twilight"][255])
    assert tuple(t["hsv"][0]) == (255, 0, 0) and tuple(t["hsv"][255]) == (255, 0, 24)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-o", "--output", type=pathlib.Path,
                    default=pathlib.Path(__file__).resolve().parent.parent / "data" / "color_tables.inc")
    args = ap.parse_args()

    import cmocean
    import colorcet
    import matplotlib
    import seaborn

    major, minor = (int(x) for x in matplotlib.__version__.split(".")[:2])
    if (major, minor) < (3, 10):
        raise SystemExit("matplotlib >= 3.10 is needed (berlin, managua, vanimo)")

    records = []
    for cat, names in COLORMAPS.items():
        for n in names.split():
            records.append((n, CATEGORIES.index(cat)))
    records.sort(key=lambda r: r[0].encode())
    assert len(records) == 127 and len({r[0] for r in records}) == 127

    tables = {}
    for name, _ in records:
        # matplotlib has no "grays"; every other alias exists in its source too.
        tables[name] = colormap_table("Grays" if name == "grays" else name)
    # The aliases' sources must agree with their targets' tables.
    for alias, target in ALIASES.items():
        assert np.array_equal(tables[alias], tables[target]), alias
    check_telling_rows(tables)

    blob, offsets = [], {}
    for name, _ in records:
        if name in ALIASES:
            continue
        offsets[name] = len(blob) * 768
        blob.append(tables[name])
    for alias, target in ALIASES.items():
        offsets[alias] = offsets[target]
    assert len(blob) == 122

    palette_names = sorted(PALETTE_SIZES, key=str.encode)
    pal_blob, pal_records = [], []
    for n in palette_names:
        colors = palette_colors(n)
        pal_records.append((n, sum(len(c) for c in pal_blob), len(colors)))
        pal_blob.append(colors)
    assert tuple(pal_blob[palette_names.index("tab10")][0]) == (31, 119, 180)
    assert tuple(pal_blob[palette_names.index("Set1")][0]) == (228, 26, 28)
    n_pal_colors = sum(len(c) for c in pal_blob)

    out = []
    out.append("// Generated by tools/gen_colormaps.py; do not edit by hand.")
    out.append(f"// Sources: matplotlib {matplotlib.__version__}, cmocean {cmocean.__version__}, "
               f"colorcet {colorcet.__version__}, seaborn {seaborn.__version__}, Okabe-Ito (2008).")
    out.append("// Included once, by src/color/registry.cpp, inside its private namespace.")
    out.append("")
    out.append(f"constexpr std::uint8_t kColormapBlob[{len(blob) * 768}] = {{")
    for name, _ in records:
        if name not in ALIASES:
            out.append(f"    // {name}")
            out.append(c_bytes(tables[name]))
    out.append("};")
    out.append("")
    out.append(f"constexpr ColormapRecord kColormapRecords[{len(records)}] = {{")
    for name, cat in records:
        out.append(f'    {{"{name}", {offsets[name]}, Category::{"".join(w.title() for w in CATEGORIES[cat].split("_"))}}},')
    out.append("};")
    out.append("")
    out.append(f"constexpr Rgb8 kPaletteColors[{n_pal_colors}] = {{")
    for (name, _, _), colors in zip(pal_records, pal_blob):
        out.append(f"    // {name}")
        out.append(c_triples(colors))
    out.append("};")
    out.append("")
    out.append(f"constexpr PaletteRecord kPaletteRecords[{len(pal_records)}] = {{")
    for name, first, count in pal_records:
        out.append(f'    {{"{name}", {first}, {count}}},')
    out.append("};")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text("\n".join(out) + "\n")
    print(f"wrote {args.output}: {len(records)} colormaps ({len(blob)} tables), "
          f"{len(pal_records)} palettes", file=sys.stderr)


if __name__ == "__main__":
    main()
