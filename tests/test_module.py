"""The module's surface: what import registers, in which order, and with which
signatures; the value classes cannot be instantiated."""
import inspect

import pytest

import _trelvik_core as tc

DOCUMENTED_FUNCTIONS = [
    "nice_ticks", "cube_screen_bbox", "project3d", "solve_layout", "data_range",
    "positive_range", "paired_range", "offset_range", "histogram", "map_colors",
    "scenes_to_gif", "scenes_to_apng", "set_sans_serif", "get_sans_serif",
    "set_mathtext_fontset", "get_mathtext_fontset", "resolved_font_name",
    "resolved_font_variants", "body_font_bytes", "contour_lines", "contourf_image",
    "hist2d", "gaussian_kde", "hexbin", "colormap_table", "colormap_table_from_stops",
    "categorical_palette", "list_colormaps", "list_palettes", "colormap_rgba_lut",
    "srgb_to_oklab", "oklab_to_srgb", "srgb_to_oklch", "oklch_to_srgb", "srgb_to_lab",
    "lab_to_srgb", "srgb_to_xyz", "xyz_to_srgb", "srgb_to_linear", "linear_to_srgb",
    "srgb_to_cam16ucs", "cam16ucs_to_srgb", "cam16ucs_distance", "simulate_cvd",
    "cvd_safety_ratio", "perceptual_uniformity",
]
CLASSES = ["Scene", "Rect", "AxesLayout", "Layout"]
# Kernels whose doc string is only the signature line (no body, by design).
SIGNATURE_ONLY = {"histogram", "hist2d", "hexbin", "gaussian_kde", "contour_lines",
                  "contourf_image", "map_colors"}
DUNDER = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def public_names():
    return [n for n in vars(tc) if n not in DUNDER]


class TestRegistration:
    def test_classes_first_then_functions_in_documented_order(self):
        names = public_names()
        assert names[:4] == CLASSES
        functions = names[4:]
        # Areas land one at a time; whatever exists keeps the documented order.
        assert functions == [f for f in DOCUMENTED_FUNCTIONS if f in functions]
        assert "data_range" in functions

    def test_no_other_attributes(self):
        assert set(public_names()) <= set(CLASSES) | set(DOCUMENTED_FUNCTIONS)
        assert tc.__doc__ == ""

    def test_every_function_has_a_text_signature_and_description(self):
        for name in public_names()[4:]:
            fn = getattr(tc, name)
            sig = inspect.signature(fn)  # raises if the doc string lacks "--"
            if name in SIGNATURE_ONLY:
                assert not (fn.__doc__ or "").strip(), name
            else:
                assert fn.__doc__ and fn.__doc__.strip(), name
            assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values()), name

    def test_scene_methods_have_signatures_without_self(self):
        s = tc.Scene(10, 10)
        sig = inspect.signature(s.add_path)
        assert list(sig.parameters)[:2] == ["points", "stroke_color"]
        assert sig.parameters["cap"].default == "butt"
        assert list(inspect.signature(tc.Scene).parameters) == ["width", "height"]
        assert tc.Scene.__doc__.strip() == "A scene under construction"


class TestValueClasses:
    @pytest.mark.parametrize("name", ["Rect", "AxesLayout", "Layout"])
    def test_cannot_be_created(self, name):
        cls = getattr(tc, name)
        with pytest.raises(TypeError, match=rf"^cannot create '_trelvik_core\.{name}' instances$"):
            cls()

    def test_internal_failure_type_is_not_exported(self):
        assert not any(isinstance(v, type) and issubclass(v, BaseException)
                       for v in vars(tc).values())


class TestArgumentBinding:
    """Interpreter-style wording for surplus, missing, duplicate and unknown arguments."""

    @pytest.mark.parametrize("call, pattern", [
        (lambda: tc.data_range(), r"missing required argument 'values'"),
        (lambda: tc.data_range([1.0], [2.0]), r"takes .* 1 .*\(2 given\)"),
        (lambda: tc.data_range([1.0], values=[2.0]), r"given by name \('values'\) and position"),
        (lambda: tc.data_range(value=[1.0]), r"'value' is an invalid keyword argument"),
        (lambda: tc.offset_range([1.0], [1.0], True, 4), r"takes at most 3 arguments \(4 given\)"),
        (lambda: tc.Scene(1.0), r"missing required argument 'height'"),
        (lambda: tc.Scene(1, 2, depth=3), r"'depth' is an invalid keyword argument"),
        (lambda: tc.Scene(1, 2).end_group(1), r"takes no arguments"),
    ])
    def test_binding_errors(self, call, pattern):
        with pytest.raises(TypeError, match=pattern):
            call()

    def test_keywords_in_any_order(self):
        assert tc.offset_range(two_sided=False, offsets=[2.0], values=[10.0]) == (12.0, 12.0)
