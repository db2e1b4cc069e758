"""Bad input at every entry point: each parameter of each function and Scene
method in turn gets wrong types, wrong tuple lengths, out-of-range integers, `str`
where a sequence is expected, non-finite and huge numbers. Every call must either
return or raise one of the documented exception types; anything else (the
internal-failure type, SystemError, a crash of the interpreter) is a bug.

Entry points listed in BASELINES are driven from a valid call with one argument
replaced; every other entry point still gets the all-bad sweep, which exercises
argument conversion."""
import inspect
import math

import pytest

import _trelvik_core as tc

DOCUMENTED = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError, UnicodeError)

BAD_VALUES = [
    None, "x", "\ud800", -1, 2**64, 10**9, 2**31, math.nan, math.inf, -math.inf, 1e308, -1e308,
    [], (1, 2, 3), (1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0), object(), b"", [math.nan] * 3,
    [(1, 2)], [1e308, -1e308], True,
]

V4 = [0.0, 1.0, 2.0, 3.0]
BASELINES = {
    "nice_ticks": dict(vmin=0.0, vmax=1.0, max_ticks=7),
    "cube_screen_bbox": dict(elev=30.0, azim=-60.0),
    "project3d": dict(xs=V4, ys=V4, zs=V4, elev=30.0, azim=-60.0, xmin=0.0, xspan=3.0,
                      ymin=0.0, yspan=3.0, zmin=0.0, zspan=3.0, ccx=50.0, ccy=50.0,
                      scx=40.0, scy=40.0, scale=1.0),
    "solve_layout": dict(width=200.0, height=100.0, nrows=1, ncols=2, cells=[(1.0,) * 9] * 2,
                         outer_margin=5.0, hspace=1.0, wspace=1.0, suptitle_h=3.0, legend_w=3.0,
                         spans=[(0, 0, 1, 1), (0, 1, 1, 1)], width_ratios=[1.0, 2.0],
                         height_ratios=[1.0]),
    "data_range": dict(values=V4),
    "positive_range": dict(values=V4),
    "paired_range": dict(xs=V4, ys=V4),
    "offset_range": dict(values=V4, offsets=V4, two_sided=True),
    "histogram": dict(values=V4, bins=4, range=(0.0, 3.0), density=True),
    "contour_lines": dict(values=V4, w=2, h=2, levels=[1.5]),
    "contourf_image": dict(values=V4, w=2, h=2, edges=[0.0, 1.5, 3.0], band_lut=bytes(8), upsample=2),
    "hist2d": dict(xs=V4, ys=V4, nx=2, ny=2, xlo=0.0, xhi=3.0, ylo=0.0, yhi=3.0),
    "gaussian_kde": dict(samples=V4, grid=V4, bandwidth=0.5),
    "hexbin": dict(xs=V4, ys=V4, gridsize=3, xlo=0.0, xhi=3.0, ylo=0.0, yhi=3.0),
    "map_colors": dict(values=V4, lut=bytes(1024), vmin=0.0, vmax=3.0, norm="log"),
    "scenes_to_gif": dict(scenes=[tc.Scene(20.0, 10.0)] * 2, scale=1.5, delay_cs=10, infinite=False),
    "scenes_to_apng": dict(scenes=[tc.Scene(20.0, 10.0)] * 2, dpi=100.0, delay_num=1, delay_den=10,
                           infinite=False),
    "set_sans_serif": dict(families=["DejaVu Sans", "Liberation Sans"]),
    "set_mathtext_fontset": dict(name="stix"),
    "colormap_table": dict(name="viridis_r"),
    "colormap_table_from_stops": dict(stops=[(0.0, (0, 0, 0)), (1.0, (255, 255, 255))],
                                      space="oklab"),
    "categorical_palette": dict(name="tab10"),
    "list_colormaps": dict(category="sequential"),
    "colormap_rgba_lut": dict(table=[(1, 2, 3)] * 256, alpha=0.5),
    "cam16ucs_distance": dict(a=(1, 2, 3), b=(200, 100, 50)),
    "simulate_cvd": dict(rgb=(10, 200, 30), kind="deuteranopia"),
    "cvd_safety_ratio": dict(table=[(0, 0, 0), (255, 0, 0), (0, 255, 0)], kind="protanopia"),
    "perceptual_uniformity": dict(table=[(0, 0, 0), (128, 128, 128), (255, 255, 255)]),
}
for _name, _arg, _value in [
    ("srgb_to_oklab", "rgb", (1, 2, 3)), ("oklab_to_srgb", "lab", (0.5, 0.1, -0.1)),
    ("srgb_to_oklch", "rgb", (1, 2, 3)), ("oklch_to_srgb", "lch", (0.5, 0.1, 90.0)),
    ("srgb_to_lab", "rgb", (1, 2, 3)), ("lab_to_srgb", "lab", (50.0, 10.0, -10.0)),
    ("srgb_to_xyz", "rgb", (1, 2, 3)), ("xyz_to_srgb", "xyz", (0.2, 0.3, 0.4)),
    ("srgb_to_linear", "rgb", (1, 2, 3)), ("linear_to_srgb", "rgb", (0.1, 0.2, 0.3)),
    ("srgb_to_cam16ucs", "rgb", (1, 2, 3)), ("cam16ucs_to_srgb", "ucs", (50.0, 10.0, 1.0)),
]:
    BASELINES[_name] = {_arg: _value}

SCENE_BASELINES = {
    "begin_group": dict(a=1.0, b=0.0, c=0.0, d=1.0, e=0.0, f=0.0, clip=(0.0, 0.0, 5.0, 5.0),
                        opacity=0.5, clip_circle=(2.0, 2.0, 2.0)),
    "add_path": dict(points=[(0.0, 0.0), (5.0, 5.0)], stroke_color=(0, 0, 0, 255), stroke_width=1.0,
                     fill_color=(255, 0, 0, 255), close=True, dash=[1.0, 1.0], cap="round",
                     join="miter", fill_rule="evenodd"),
    "add_image": dict(rgba=bytes(16), width=2, height=2, x=0.0, y=0.0, w=4.0, h=4.0, flip_x=True,
                      flip_y=True),
    "add_line_xform": dict(xs=V4, ys=V4, ax=2.0, bx=1.0, ay=-2.0, by=15.0,
                           stroke_color=(0, 0, 0, 255), stroke_width=1.5, dash=[2.0, 1.0],
                           cap="square", join="bevel", simplify=True, simplify_threshold=0.5,
                           x_scale="symlog:1", y_scale="log"),
    "add_band_xform": dict(seq=V4, lo=V4, hi=[1.0, 2.0, 3.0, 4.0], ax=2.0, bx=1.0, ay=-2.0, by=15.0,
                           fill_color=(0, 0, 255, 128), swap_axes=True, x_scale="logit",
                           y_scale="linear"),
    "add_markers_xform": dict(xs=V4, ys=V4, ax=2.0, bx=1.0, ay=-2.0, by=15.0, marker="o",
                              diameter=3.0, fill_color=(255, 0, 0, 255), edge_color=(0, 0, 0, 255),
                              edge_width=0.5, x_scale="linear", y_scale="log"),
    "add_markers_xform_colored": dict(xs=V4, ys=V4, ax=2.0, bx=1.0, ay=-2.0, by=15.0, marker="s",
                                      diameter=3.0, colors=[(255, 0, 0, 255)] * 4,
                                      edge_color=None, edge_width=1.0, x_scale="linear",
                                      y_scale="linear"),
    "add_colormapped_image": dict(values=V4, width=2, height=2, vmin=0.0, vmax=3.0,
                                  lut=bytes(1024), origin_upper=False, x=0.0, y=0.0, w=10.0,
                                  h=10.0, norm="log", flip_x=True),
    "add_text": dict(x=1.0, y=10.0, text="Ag\u4e00\x00\n", size=12.0, color=(0, 0, 0, 255),
                     font="bold italic"),
    "measure_text": dict(text="Ag\u4e00", size=12.0, font="body"),
    "font_vmetrics": dict(size=12.0, font="math"),
    "text_decorations": dict(size=12.0, font="body"),
    "missing_glyphs": dict(text="a\u4e00", font="body"),
    "to_png": dict(dpi=72.0, transparent=True),
    "to_pdf": dict(tagged=True, title="t", alt="a", dpi=72.0),
}


@pytest.fixture(autouse=True)
def restore_font_settings():
    """The sweep calls the font setters; put the process-wide settings back."""
    saved = [(f, g()) for f, g in [("set_sans_serif", "get_sans_serif"),
                                   ("set_mathtext_fontset", "get_mathtext_fontset")]
             if hasattr(tc, f) for g in [getattr(tc, g)]]
    yield
    for setter, value in saved:
        getattr(tc, setter)(value)


def module_functions():
    return [n for n, v in vars(tc).items()
            if not n.startswith("_") and callable(v) and not isinstance(v, type)]


def scene_methods():
    return [n for n, v in vars(tc.Scene).items() if not n.startswith("_") and callable(v)]


def call_ok(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except DOCUMENTED:
        pass


def sweep(make_fn, baseline, params):
    if baseline is None:
        for bad in BAD_VALUES:
            call_ok(make_fn(), *([bad] * len(params)))
        return
    call_ok(make_fn(), **baseline)  # the baseline itself must be valid or documented
    for name in baseline:
        for bad in BAD_VALUES:
            call_ok(make_fn(), **{**baseline, name: bad})


@pytest.mark.parametrize("name", module_functions())
def test_module_function_survives_bad_input(name):
    fn = getattr(tc, name)
    params = list(inspect.signature(fn).parameters)
    if name in BASELINES:
        assert list(BASELINES[name]) == params, "baseline must name every parameter in order"
    sweep(lambda: fn, BASELINES.get(name), params)


@pytest.mark.parametrize("name", scene_methods())
def test_scene_method_survives_bad_input(name):
    params = list(inspect.signature(getattr(tc.Scene(1, 1), name)).parameters)
    if name in SCENE_BASELINES:
        assert list(SCENE_BASELINES[name]) == params
    scene = tc.Scene(20.0, 20.0)
    sweep(lambda: getattr(scene, name), SCENE_BASELINES.get(name), params)


@pytest.mark.parametrize("w, h", [(math.nan, 1.0), (-5.0, 3.0), (math.inf, math.inf), (1e308, 0.0)])
def test_scene_accepts_any_size_without_validation(w, h):
    s = tc.Scene(w, h)
    s.add_path([(math.nan, math.inf), (1e308, -1e308)], stroke_color=(0, 0, 0, 255),
               stroke_width=math.nan, fill_color=(1, 2, 3, 4))
    s.begin_group(math.nan, math.inf, 0.0, 0.0, -math.inf, 1e308, clip=(math.nan,) * 4,
                  opacity=math.nan)
    s.add_image(b"", 0, 0, math.nan, math.nan, math.inf, -math.inf)
    s.end_group()


def test_failed_conversion_leaves_scene_unchanged():
    # A bad late argument must not leave a node or an open group behind: the
    # following end_group would otherwise close it into the scene.
    if not hasattr(tc.Scene, "to_png"):
        pytest.skip("needs an export to observe the scene")
    s = tc.Scene(10.0, 10.0)
    with pytest.raises(TypeError):
        s.begin_group(1, 0, 0, 1, 0, 0, opacity="half")
    with pytest.raises(ValueError):
        s.add_path([(0, 0), (10, 0), (10, 10)], fill_color=(1, 2, 3), close=True)
    with pytest.raises(TypeError):
        s.add_path([(0, 0), (10, 0), (10, 10)], fill_color=(0, 0, 0, 255), close=1)
    s.end_group()
    assert s.to_png(72.0) == tc.Scene(10.0, 10.0).to_png(72.0)
