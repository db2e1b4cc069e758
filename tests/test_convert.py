"""Argument conversion rules, observed through the functions and methods that
take each declared type."""
import array

import numpy as np
import pytest

import _trelvik_core as tc

RED = (255, 0, 0, 255)


def arg_error(name):
    return rf"^argument '{name}': "


class TestF64Data:
    @pytest.mark.parametrize("make", [
        lambda v: v,                                        # list
        lambda v: tuple(v),
        lambda v: np.array(v),                              # native float64, one copy
        lambda v: np.array(v, dtype=np.float32),            # other dtype
        lambda v: np.array(v, dtype=">f8"),                 # big-endian
        lambda v: np.repeat(np.array(v), 2)[::2],           # strided view
        lambda v: array.array("d", v),                      # another buffer exporter
        lambda v: np.array(v, dtype=np.int64),
    ])
    def test_all_forms_give_the_same_result(self, make):
        assert tc.data_range(make([3.0, -1.0, 2.0])) == (-1.0, 3.0)

    def test_two_dimensional_array_is_read_element_wise(self):
        # Iterating a 2-D array yields rows, which are not floats.
        with pytest.raises(TypeError, match=arg_error("values")):
            tc.data_range(np.zeros((2, 2)))

    def test_unaligned_float64_buffer_takes_the_sequence_path(self):
        raw = np.zeros(8 * 4 + 1, dtype=np.uint8)
        unaligned = raw[1:].view(np.float64)
        unaligned[:] = [4.0, -1.0, 2.0, 0.5]
        assert tc.data_range(unaligned) == (-1.0, 4.0)

    @pytest.mark.parametrize("bad, pattern", [
        ("12", r"Can't extract `str` to `Vec`"),
        (5, r"'int' object"),
        ([1.0, "x"], r"must be real number"),
        ([1.0, None], r"must be real number"),
    ])
    def test_failures_name_the_argument_and_keep_the_cause(self, bad, pattern):
        with pytest.raises(TypeError, match=arg_error("values") + ".*" + pattern) as info:
            tc.data_range(bad)
        assert isinstance(info.value.__cause__, TypeError)
        assert not str(info.value.__cause__).startswith("argument")

    def test_second_argument_is_named(self):
        with pytest.raises(TypeError, match=arg_error("ys")):
            tc.paired_range([1.0], "ab")

    def test_number_like_objects_are_accepted(self):
        class Idx:
            def __index__(self):
                return 7

        class Flt:
            def __float__(self):
                return 2.5

        assert tc.data_range([Idx(), Flt()]) == (2.5, 7.0)

    @pytest.mark.parametrize("mutate", [list.clear, lambda v: v.extend([100.0] * 10000),
                                        lambda v: v.__setitem__(slice(1, None), [-5.0])])
    def test_list_changed_by_an_items_float_hook(self, mutate):
        # __float__ runs Python code while the list is being read: changing the
        # list under the reader must not touch freed item storage, and the
        # values read are those Python's own iteration sees.
        def make():
            class Evil:
                def __float__(self):
                    mutate(values)
                    return 1.0
            values = [2.0, Evil()] + [float(i) for i in range(3, 1000)]
            return values

        seen = [float(v) for v in make()]
        assert tc.data_range(make()) == (min(seen), max(seen))

    def test_absurd_length_hint_is_a_memory_error(self):
        class Huge:
            def __len__(self):
                return 2**63 - 1

            def __getitem__(self, i):
                raise IndexError(i)

        with pytest.raises(MemoryError):
            tc.gaussian_kde(Huge(), [0.0], 1.0)


class TestBool:
    @pytest.mark.parametrize("value, expected", [
        (True, (8.0, 12.0)), (False, (12.0, 12.0)),
        (np.bool_(True), (8.0, 12.0)), (np.bool_(False), (12.0, 12.0)),
    ])
    def test_accepted(self, value, expected):
        assert tc.offset_range([10.0], [2.0], value) == expected

    @pytest.mark.parametrize("value", [1, 0, 1.0, None, "yes", np.int64(1)])
    def test_rejected(self, value):
        with pytest.raises(TypeError, match=arg_error("two_sided")):
            tc.offset_range([10.0], [2.0], value)


class TestTuplesAndColors:
    def test_wrong_length_is_value_error_passed_through(self):
        s = tc.Scene(10, 10)
        with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
            s.add_path([(0, 0), (1, 1)], stroke_color=(1, 2, 3))
        with pytest.raises(ValueError, match=r"expected tuple of length 2, but got tuple of length 3"):
            s.add_path([(0, 0, 0)])

    @pytest.mark.parametrize("color", [(256, 0, 0, 255), (-1, 0, 0, 255), (0, 0, 0, 2**70)])
    def test_component_out_of_range_is_overflow_error(self, color):
        s = tc.Scene(10, 10)
        with pytest.raises(OverflowError, match=r"^out of range integral type conversion attempted$"):
            s.add_path([(0, 0)], fill_color=color)

    @pytest.mark.parametrize("color, pattern", [
        ([255, 0, 0, 255], r"'list' object"),
        ((255.0, 0, 0, 255), r"float"),
    ])
    def test_non_tuple_or_non_integer_is_type_error(self, color, pattern):
        s = tc.Scene(10, 10)
        with pytest.raises(TypeError, match=arg_error("fill_color") + ".*" + pattern):
            s.add_path([(0, 0)], fill_color=color)

    def test_tuple_subclass_is_accepted(self):
        from collections import namedtuple
        C = namedtuple("C", "r g b a")
        tc.Scene(10, 10).add_path([(0, 0), (1, 1)], stroke_color=C(1, 2, 3, 4))


class TestIntegersAndBytes:
    @pytest.mark.parametrize("width, exc", [(-1, OverflowError), (2**32, OverflowError),
                                            (1.0, TypeError), ("1", TypeError)])
    def test_u32(self, width, exc):
        with pytest.raises(exc):
            tc.Scene(10, 10).add_image(b"\0" * 4, width, 1, 0, 0, 1, 1)

    @pytest.mark.parametrize("rgba", [b"\1\2\3\4", bytearray(b"\1\2\3\4"), [1, 2, 3, 4], (1, 2, 3, 4),
                                      np.array([1, 2, 3, 4])])
    def test_byte_arrays(self, rgba):
        tc.Scene(10, 10).add_image(rgba, 1, 1, 0, 0, 1, 1)

    @pytest.mark.parametrize("rgba, exc", [("abcd", TypeError), ([1, 2, 3, 256], OverflowError),
                                           ([1, 2, 3, 4.0], TypeError),
                                           (np.array([1, 2, 3, 256]), OverflowError)])
    def test_bad_byte_arrays(self, rgba, exc):
        with pytest.raises(exc):
            tc.Scene(10, 10).add_image(rgba, 1, 1, 0, 0, 1, 1)

    @pytest.mark.parametrize("view", [
        lambda a: a,                        # (H, W, 4), as an image is usually held
        lambda a: a.reshape(-1),
        lambda a: memoryview(a),
        lambda a: np.asfortranarray(a),     # any layout is copied in C order
        lambda a: array.array("B", a.tobytes()),
    ])
    def test_uint8_buffers_of_any_shape_draw_like_bytes(self, view):
        img = np.random.default_rng(0).integers(0, 256, (5, 3, 4), dtype=np.uint8)

        def png(rgba):
            s = tc.Scene(3, 5)
            s.add_image(rgba, 3, 5, 0, 0, 3, 5, flip_y=True)
            return s.to_png(72.0)

        assert png(view(img)) == png(img.tobytes())

    @pytest.mark.parametrize("rgba, what", [
        (np.zeros((2, 2, 4), np.float32), "3-dimensional buffer of item format 'f'"),
        (np.zeros((4, 4), np.int64), "2-dimensional buffer of item format 'l'"),
        (np.zeros(16), "1-dimensional buffer of item format 'd'"),
        (np.zeros(16, bool), "1-dimensional buffer of item format '?'"),
    ])
    def test_other_buffers_say_what_was_expected(self, rgba, what):
        with pytest.raises(TypeError) as e:
            tc.Scene(10, 10).add_image(rgba, 2, 2, 0, 0, 1, 1)
        assert str(e.value) == ("argument 'rgba': expected unsigned bytes (bytes, bytearray, a "
                                "uint8 array of any shape or a sequence of ints 0-255), got a "
                                + what)


class TestStringsAndOptionals:
    @pytest.mark.parametrize("kwargs, pattern", [
        ({"cap": 1}, arg_error("cap")),
        ({"join": None}, arg_error("join")),
        ({"dash": "12"}, arg_error("dash") + "Can't extract"),
        ({"stroke_width": "2"}, arg_error("stroke_width")),
        ({"close": 1}, arg_error("close")),
    ])
    def test_type_errors(self, kwargs, pattern):
        with pytest.raises(TypeError, match=pattern):
            tc.Scene(10, 10).add_path([(0, 0)], **kwargs)

    @pytest.mark.parametrize("call, name", [
        (lambda s: s.add_path([(0, 0)], cap="\ud800"), "cap"),
        (lambda s: s.add_text(0, 0, "x", 12.0, font="a\udfff"), "font"),
        (lambda s: tc.set_sans_serif(["Arial", "\ud800"]), "families"),
        (lambda s: tc.colormap_table("\ud800"), "name"),
    ])
    def test_lone_surrogate_is_wrapped_naming_the_argument(self, call, name):
        # Still a UnicodeError (a ValueError), now saying which argument it was.
        before = tc.get_sans_serif()
        with pytest.raises(UnicodeError, match=arg_error(name) + "'utf-8' codec can't encode") as e:
            call(tc.Scene(10, 10))
        assert isinstance(e.value.__cause__, UnicodeEncodeError)
        assert tc.get_sans_serif() == before

    def test_none_means_absent(self):
        tc.Scene(10, 10).add_path([(0, 0), (1, 1)], stroke_color=None, fill_color=None, dash=None)
        tc.Scene(10, 10).begin_group(1, 0, 0, 1, 0, 0, clip=None, clip_circle=None)
