"""Write _trelvik_core.pyi from the built module's own text signatures.

    python3 tools/gen_stubs.py <folder holding the built module> [<output .pyi>]

Parameter names, order and defaults come from each function's and method's
`__text_signature__`, so the stub cannot drift from the module. What a text
signature cannot say (argument and return types) comes from the tables below;
a name missing from them is typed `Any`, so a newly registered function still
gets a correct, if loose, stub. The build runs this after linking the module
and installs the result beside it.
"""
import importlib
import inspect
import sys

F64 = "_F64Data"
RGB = "tuple[int, int, int]"
RGBA = "tuple[int, int, int, int]"
COLOR = "_Color"
BYTES_IN = "_ByteArray"
TABLE = f"Sequence[{RGB}]"

# Argument types by parameter name (a name means the same thing everywhere).
PARAMS = {
    "values": F64, "xs": F64, "ys": F64, "zs": F64, "offsets": F64, "samples": F64,
    "grid": F64, "levels": F64, "edges": F64, "seq": F64, "lo": F64, "hi": F64,
    "lut": BYTES_IN, "band_lut": BYTES_IN, "rgba": "_Buffer", "colors": f"Sequence[{COLOR}]",
    "stroke_color": f"{COLOR} | None", "fill_color": f"{COLOR} | None",
    "edge_color": f"{COLOR} | None", "color": COLOR,
    "points": "Sequence[tuple[float, float]]", "dash": "Sequence[float] | None",
    "clip": "tuple[float, float, float, float] | None",
    "clip_circle": "tuple[float, float, float] | None",
    "text": "str", "font": "str", "name": "str", "kind": "str", "space": "str", "norm": "str",
    "marker": "str", "cap": "str", "join": "str", "fill_rule": "str", "x_scale": "str",
    "y_scale": "str", "category": "str | None", "families": "Sequence[str]",
    "table": TABLE, "rgb": RGB, "origin_upper": "bool", "flip_x": "bool", "flip_y": "bool",
    "lab": "tuple[float, float, float]", "lch": "tuple[float, float, float]",
    "xyz": "tuple[float, float, float]", "ucs": "tuple[float, float, float]",
    "stops": f"Sequence[tuple[float, {RGB}]]",
    "cells": "Sequence[tuple[float, float, float, float, float, float, float, float, float]]",
    "spans": "Sequence[tuple[int, int, int, int]] | None",
    "width_ratios": "Sequence[float] | None", "height_ratios": "Sequence[float] | None",
    "range": "tuple[float, float] | None", "bins": "int", "nx": "int", "ny": "int",
    "gridsize": "int", "w": "float", "h": "float", "width": "float", "height": "float",
    "nrows": "int", "ncols": "int", "max_ticks": "int", "upsample": "int",
    "scenes": "Sequence[Scene]", "delay_cs": "int", "delay_num": "int", "delay_den": "int",
    "infinite": "bool", "tagged": "bool", "title": "str | None", "alt": "str | None",
}
# Parameters of one function whose name means something else there.
PARAMS_BY_FUNCTION = {
    ("contour_lines", "w"): "int", ("contour_lines", "h"): "int",
    ("contourf_image", "w"): "int", ("contourf_image", "h"): "int",
    ("Scene.add_image", "width"): "int", ("Scene.add_image", "height"): "int",
    ("Scene.add_colormapped_image", "width"): "int",
    ("Scene.add_colormapped_image", "height"): "int",
    ("colormap_rgba_lut", "alpha"): "float",
    ("cam16ucs_distance", "a"): RGB, ("cam16ucs_distance", "b"): RGB,
}

RETURNS = {
    "nice_ticks": "list[tuple[float, str]]",
    "cube_screen_bbox": "tuple[float, float, float, float]",
    "project3d": "tuple[list[float], list[float], list[float]]",
    "solve_layout": "Layout",
    "data_range": "tuple[float, float] | None",
    "positive_range": "tuple[float, float] | None",
    "paired_range": "tuple[tuple[float, float], tuple[float, float]] | None",
    "offset_range": "tuple[float, float] | None",
    "histogram": "tuple[list[float], list[float]]",
    "map_colors": f"list[{RGBA}]",
    "scenes_to_gif": "bytes", "scenes_to_apng": "bytes",
    "set_sans_serif": "None", "get_sans_serif": "list[str]",
    "set_mathtext_fontset": "None", "get_mathtext_fontset": "str",
    "resolved_font_name": "str", "resolved_font_variants": "list[tuple[str, str]]",
    "body_font_bytes": "bytes",
    "contour_lines": "list[tuple[int, bool, list[tuple[float, float]]]]",
    "contourf_image": "tuple[bytes, int, int]",
    "hist2d": "list[float]", "gaussian_kde": "list[float]",
    "hexbin": "list[tuple[float, float, float]]",
    "colormap_table": f"list[{RGB}] | None",
    "colormap_table_from_stops": f"list[{RGB}]",
    "categorical_palette": f"list[{RGB}] | None",
    "list_colormaps": "list[str]", "list_palettes": "list[str]",
    "colormap_rgba_lut": "bytes",
    "srgb_to_oklab": "tuple[float, float, float]", "oklab_to_srgb": RGB,
    "srgb_to_oklch": "tuple[float, float, float]", "oklch_to_srgb": RGB,
    "srgb_to_lab": "tuple[float, float, float]", "lab_to_srgb": RGB,
    "srgb_to_xyz": "tuple[float, float, float]", "xyz_to_srgb": RGB,
    "srgb_to_linear": "tuple[float, float, float]", "linear_to_srgb": RGB,
    "srgb_to_cam16ucs": "tuple[float, float, float]", "cam16ucs_to_srgb": RGB,
    "cam16ucs_distance": "float", "simulate_cvd": RGB, "cvd_safety_ratio": "float",
    "perceptual_uniformity": "float",
    "Scene.begin_group": "None", "Scene.end_group": "None", "Scene.add_path": "None",
    "Scene.add_image": "None", "Scene.add_line_xform": "None", "Scene.add_band_xform": "None",
    "Scene.add_markers_xform": "None", "Scene.add_markers_xform_colored": "None",
    "Scene.add_colormapped_image": "None", "Scene.add_text": "None",
    "Scene.add_math": "None",
    "Scene.measure_text": "float",
    "Scene.measure_math": "tuple[float, float, float]",
    "Scene.font_vmetrics": "tuple[float, float, float]",
    "Scene.text_decorations": "tuple[float, float, float, float]",
    "Scene.missing_glyphs": "list[str]",
    "Scene.math_unknown_commands": "list[str]",
    "Scene.to_png": "bytes", "Scene.to_svg": "str", "Scene.to_pdf": "bytes",
}

# Read-only attributes of the layout classes.
ATTRIBUTES = {"Rect": "float", "AxesLayout": "Rect", "Layout": None}
LAYOUT_ATTRS = {"axes": "list[AxesLayout]", "suptitle": "Rect | None", "legend": "Rect | None"}

HEADER = '''"""Type stubs of the native core, generated by tools/gen_stubs.py from the
module's text signatures; do not edit by hand."""
from collections.abc import Sequence
from typing import Any, final

from typing_extensions import Buffer

_F64Data = Buffer | Sequence[float]
_ByteArray = bytes | bytearray | Sequence[int]
_Buffer = Buffer | Sequence[int]
_Color = tuple[int, int, int, int]
'''


def _default(v):
    return "..." if not isinstance(v, (int, float, str, bool, type(None))) else repr(v)


def params_of(obj, qual, is_method):
    sig = inspect.signature(obj)
    out = ["self"] if is_method else []
    kinds = []
    for p in sig.parameters.values():
        if p.name in ("self", "$self", "type", "$type"):
            continue
        if p.kind is p.VAR_POSITIONAL:
            out.append(f"*{p.name}: Any")
            continue
        if p.kind is p.VAR_KEYWORD:
            out.append(f"**{p.name}: Any")
            continue
        t = PARAMS_BY_FUNCTION.get((qual, p.name)) or PARAMS.get(p.name)
        if t is None:
            if isinstance(p.default, bool):
                t = "bool"
            elif isinstance(p.default, (int, float)) and p.default is not inspect.Parameter.empty:
                t = "float"
            else:
                t = "float" if p.default is inspect.Parameter.empty else "Any"
        if p.default is not inspect.Parameter.empty and p.default is None and "None" not in t:
            t += " | None"
        text = f"{p.name}: {t}"
        if p.default is not inspect.Parameter.empty:
            text += f" = {_default(p.default)}"
        out.append(text)
        kinds.append(p.kind)
    return ", ".join(out)


def function_stub(name, obj, qual, indent="", is_method=False):
    ret = RETURNS.get(qual, "Any")
    try:
        args = params_of(obj, qual, is_method)
    except (ValueError, TypeError):
        args = "self, *args: Any, **kwargs: Any" if is_method else "*args: Any, **kwargs: Any"
    return f"{indent}def {name}({args}) -> {ret}: ..."


def main():
    sys.path.insert(0, sys.argv[1])
    m = importlib.import_module("_trelvik_core")
    out_path = sys.argv[2] if len(sys.argv) > 2 else f"{sys.argv[1]}/_trelvik_core.pyi"
    lines = [HEADER]
    classes = [n for n, o in vars(m).items() if isinstance(o, type)]
    for cname in classes:
        cls = getattr(m, cname)
        if issubclass(cls, BaseException):
            lines.append(f"class {cname}({cls.__bases__[0].__name__}): ...\n")
            continue
        lines.append(f"@final\nclass {cname}:")
        body = []
        if cname == "Scene":
            body.append("    def __new__(cls, width: float, height: float) -> Scene: ...")
        for attr, value in vars(cls).items():
            if attr.startswith("__"):
                continue
            if inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value):
                t = LAYOUT_ATTRS.get(attr) if cname == "Layout" else ATTRIBUTES.get(cname, "Any")
                body.append(f"    @property\n    def {attr}(self) -> {t}: ...")
            elif callable(value):
                body.append(function_stub(attr, value, f"{cname}.{attr}", "    ", True))
        lines.extend(body or ["    ..."])
        lines.append("")
    for name, obj in vars(m).items():
        if name.startswith("_") or isinstance(obj, type) or not callable(obj):
            continue
        lines.append(function_stub(name, obj, name))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
