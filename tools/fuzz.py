"""Time-boxed random fuzzing of every module function and Scene method.

Each case calls one entry point with arguments drawn from a pool of hostile
values (non-finite and huge floats, wrong types, odd strings, empty, huge and
mismatched arrays) mixed with valid ones, so that calls get past argument
conversion into the native code. A call may return or raise one of the
documented exception types; anything else is reported, and a crash is left for
the sanitizer build to explain. Sizes are bounded so that no single call can
ask for more than about a gigabyte.

    ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(gcc -print-file-name=libasan.so) \
        $(gcc -print-file-name=libubsan.so)" PYTHONPATH=build/asan \
        python3 tools/fuzz.py --seconds 300 --seed 1 [--threads 4]

The current case is written to --log before it runs, so the last line of the
log after a crash is its reproducer."""
import argparse
import inspect
import math
import random
import sys
import threading
import time

import _trelvik_core as tc

DOCUMENTED = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError, UnicodeError)

FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 100.0, 1e-310, -1e-310, 5e-324, 1e-300, 1e300,
          1e308, -1e308, math.inf, -math.inf, math.nan, 1.7976931348623157e308, 3.4e38,
          -3.5e38, 2.0 ** 31, 2.0 ** 63, 2.0 ** 64, 1e15, 72.0, 1e6]
INTS = [0, 1, 2, 3, 7, 255, 256, -1, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1,
        2 ** 63, 2 ** 64 - 1, 2 ** 64, 10 ** 6, 65536, 100000]
STRINGS = ["", "x", "\x00", "a\x00b", "\u202eabc\u202c", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629",
           "e\u0301\u0301\u0301\u0301", "\U0001F600\U0001F3FD", "\ufeff", "\uffff", "\U0010FFFF",
           "\t\n\r", "A" * 5000, "\u0301" * 3000, "\u4e00\u4e8c" * 500, "body", "math",
           "body-bold", "bold italic", "sans", "stix", "linear", "log", "symlog:1", "symlog:0",
           "symlog:nan", "symlog:-1", "symlog:1e308", "logit", "o", "s", "+", "x", "^", "v", "D",
           "d", "*", "p", "h", "H", "<", ">", "8", "|", "_", ".", ",", "1", "2", "3", "4",
           "viridis", "viridis_r", "tab10", "oklab", "srgb", "lab", "protanopia",
           "deuteranopia", "tritanopia", "sequential", "diverging", "evenodd", "round",
           "square", "miter", "bevel", "butt", "powernorm", "sqrt", "asinh", "\ud800",
           "mono", "serif", "Liberation Sans", "DejaVu Sans", "b" * 100000]
COLORS = [(0, 0, 0, 255), (255, 0, 0, 128), (0, 0, 0, 0), (1, 2, 3, 4), (255, 255, 255, 255)]


class Gen:
    def __init__(self, rng):
        self.r = rng

    def floats(self):
        return self.r.choice(FLOATS) if self.r.random() < 0.6 else self.r.uniform(-1e4, 1e4)

    def size(self):
        return self.r.choice([0, 1, 2, 3, 4, 5, 17, 100, 1000, 5000, 100000])

    def array(self, n=None):
        if n is None:
            n = self.size()
        kind = self.r.random()
        if kind < 0.4:
            vals = [self.r.uniform(-100, 100) for _ in range(min(n, 2000))]
            vals = (vals * (n // max(len(vals), 1) + 1))[:n]
        elif kind < 0.7:
            vals = [self.floats() for _ in range(min(n, 2000))]
            vals = (vals * (n // max(len(vals), 1) + 1))[:n]
        elif kind < 0.85:
            vals = [float(i) for i in range(n)]
        else:
            vals = [self.r.choice([math.nan, math.inf, -math.inf, 0.0])] * n
        if self.r.random() < 0.3:
            try:
                import numpy as np
                a = np.array(vals, dtype=np.float64)
                if self.r.random() < 0.2 and n > 1:
                    return a[::2]  # strided: must take the sequence path
                return a
            except ImportError:
                pass
        if self.r.random() < 0.2:
            return tuple(vals)
        return vals

    def color(self):
        return self.r.choice(COLORS) if self.r.random() < 0.9 else self.bad()

    def string(self):
        return self.r.choice(STRINGS)

    def text(self):
        r = self.r.random()
        if r < 0.5:
            return self.string()
        n = self.r.choice([1, 5, 50, 500])
        return "".join(chr(self.r.choice([self.r.randrange(0x20, 0x7f), self.r.randrange(0x80, 0xd800),
                                          self.r.randrange(0xe000, 0x110000), 0x301, 0x200d,
                                          0x202e, 0x0627, 0xfe0f, 0, 10]))
                       for _ in range(n))

    def bad(self):
        return self.r.choice([None, "x", -1, 2 ** 64, math.nan, math.inf, [], (), object(),
                              b"", [math.nan] * 3, (1, 2, 3), True, 1e308, "\ud800",
                              [(1, 2)], 2 ** 31, [1.0, "a"], {"a": 1}])

    def dash(self):
        n = self.r.choice([0, 1, 2, 3, 33, 1000, 100000])
        vals = [self.r.choice([0.0, 1.0, 1e-300, 5e-324, 1e30, math.nan, math.inf, -1.0, 3.0])
                for _ in range(min(n, 64))]
        vals = (vals * (n // max(len(vals), 1) + 1))[:n]
        return vals


def arg_for(g, fn, name, baseline):
    """A value for parameter `name`: the baseline (valid) value, a typed random
    one, or a hostile one."""
    r = g.r.random()
    if r < 0.08:
        return g.bad()
    if name in baseline and r < 0.35:
        return baseline[name]
    lname = name.lower()
    if lname in ("xs", "ys", "zs", "values", "seq", "lo", "hi", "samples", "grid", "levels",
                 "edges", "offsets"):
        return g.array()
    if lname in ("stroke_color", "fill_color", "color", "edge_color"):
        return g.color() if g.r.random() < 0.9 else None
    if lname == "colors":
        n = g.size()
        return [g.color() for _ in range(min(n, 10))] * (n // 10 + 1)
    if lname in ("text",):
        return g.text()
    if lname in ("font", "marker", "norm", "cap", "join", "fill_rule", "x_scale", "y_scale",
                 "kind", "space", "name", "category"):
        return g.string()
    if lname == "dash":
        return g.dash()
    if lname == "points":
        n = g.size()
        return [(g.floats(), g.floats()) for _ in range(min(n, 200))] * (n // 200 + 1)
    if lname in ("rgba", "lut", "band_lut"):
        return bytes(g.r.choice([0, 3, 4, 16, 1024, 1023, 1025, 4096, 4 * 64 * 64]))
    if lname in ("width", "height") and fn != "Scene":
        return g.r.choice([0, 1, 2, 3, 64, 1000, 2 ** 16, 2 ** 31, 2 ** 32 - 1])
    if lname in ("w", "h") and fn in ("contour_lines", "contourf_image"):
        return g.r.choice([0, 1, 2, 3, 4, 10, 2 ** 32, 2 ** 63])
    if lname in ("bins", "nx", "ny", "gridsize", "upsample", "max_ticks", "nrows", "ncols"):
        return g.r.choice(INTS)
    if lname in ("range", "clip", "clip_circle", "rgb", "lab", "lch", "xyz", "ucs", "a", "b"):
        if lname in ("a", "b") and fn not in ("cam16ucs_distance",):
            return g.floats()
        k = {"range": 2, "clip": 4}.get(lname, 3)
        return tuple(g.floats() if g.r.random() < 0.5 else g.r.choice(INTS) for _ in range(k))
    if lname in ("families",):
        return [g.string() for _ in range(g.r.choice([0, 1, 3, 50]))]
    if lname in ("table",):
        n = g.r.choice([0, 1, 2, 3, 255, 256, 257, 1000])
        return [tuple(g.r.randrange(256) for _ in range(3)) for _ in range(n)]
    if lname == "stops":
        n = g.r.choice([0, 1, 2, 5, 300])
        return [(g.floats(), tuple(g.r.randrange(256) for _ in range(3))) for _ in range(n)]
    if lname in ("cells",):
        n = g.r.choice([0, 1, 2, 4, 9])
        return [tuple(g.floats() for _ in range(9)) for _ in range(n)]
    if lname in ("spans",):
        n = g.r.choice([0, 1, 2, 4])
        return [tuple(g.r.choice(INTS[:8]) for _ in range(4)) for _ in range(n)]
    if lname in ("width_ratios", "height_ratios"):
        return g.array(g.r.choice([0, 1, 2, 3, 5]))
    if lname in ("close", "flip_x", "flip_y", "transparent", "density", "two_sided",
                 "simplify", "swap_axes", "origin_upper"):
        return g.r.random() < 0.5
    if lname == "dpi":
        return g.r.choice([72.0, 10.0, 1.0, 0.0, -5.0, math.nan, math.inf, 1e-300, 300.0])
    if lname == "size":
        return g.r.choice([12.0, 0.0, -12.0, math.nan, math.inf, 1e-30, 1e30, 3.4e38, 200.0,
                           5000.0])
    return g.floats()


def scene_size(g):
    if g.r.random() < 0.1:
        return g.r.choice([(0.0, 0.0), (math.nan, 5.0), (-5.0, 5.0), (1e308, 1e308),
                           (math.inf, 1.0), (1e9, 1e9), (1e6, 1.0), (5.0, 1e6)])
    return g.r.choice([(20.0, 20.0), (100.0, 50.0), (640.0, 480.0), (3.0, 700.0)])


def build_scene(g, S, fuzz_scene_methods, log):
    w, h = scene_size(g)
    s = tc.Scene(w, h)
    if log:
        log.write(f"s = tc.Scene({w!r}, {h!r})\n")
    for _ in range(g.r.choice([0, 1, 3, 8, 20])):
        name = g.r.choice(fuzz_scene_methods)
        call(g, getattr(s, name), name, S.get(name, {}), log, sig_of(s, name))
        if g.r.random() < 0.02:
            # Deep nesting, optionally left open.
            # Every translucent level holds a layer of the whole page (see the
            # raster's deep-nesting test): keep depth x page small.
            depth = g.r.choice([10, 100, 999, 1001, 3000])
            if w * h > 100.0 * 50.0 or not (w * h >= 0):
                depth = min(depth, 20)
            clip = (0.0, 0.0, 15.0, 15.0) if g.r.random() < 0.5 else None
            close = g.r.random() < 0.7
            if log:
                log.write(f"for _ in range({depth}): s.begin_group(1.0, 0.0, 0.0, 1.0, 0.5, 0.5, "
                          f"opacity=0.9, clip={clip!r})\n"
                          "s.add_path([(0, 0), (10, 10)], stroke_color=(0, 0, 0, 255))\n")
                if close:
                    log.write("for _ in range(3000): s.end_group()\n")
            for _ in range(depth):
                s.begin_group(1.0, 0.0, 0.0, 1.0, 0.5, 0.5, opacity=0.9, clip=clip)
            s.add_path([(0, 0), (10, 10)], stroke_color=(0, 0, 0, 255))
            if close:
                for _ in range(3000):
                    s.end_group()
    return s


_SIGS = {}


def sig_of(obj, name):
    key = (type(obj).__name__, name)
    if key not in _SIGS:
        _SIGS[key] = list(inspect.signature(getattr(obj, name)).parameters)
    return _SIGS[key]


def pyrepr(v):
    if type(v) is object:
        return "object()"
    if type(v).__module__ == "numpy":
        return f"np.array({v.tolist()!r})"
    if isinstance(v, list):
        return "[" + ", ".join(pyrepr(x) for x in v) + "]"
    if isinstance(v, tuple):
        return "(" + "".join(pyrepr(x) + ", " for x in v) + ")"
    return repr(v)


def fmt(args, limit=200):
    out = []
    for k, v in args.items():
        r = pyrepr(v)
        if limit and len(r) > limit:
            r = r[:limit] + f"...<len {len(v) if hasattr(v, '__len__') else '?'}>"
        out.append(f"{k}={r}")
    return ", ".join(out)


def new_case(log):
    """Each log holds only the case in progress, as a replayable script."""
    if log:
        log.seek(0)
        log.truncate()


class Stats:
    def __init__(self):
        self.calls = 0
        self.errors = 0
        self.failures = []
        self.lock = threading.Lock()


STATS = Stats()


def call(g, fn, name, baseline, log, params, recv="s"):
    args = {}
    for p in params:
        if p in baseline and g.r.random() < 0.5:
            args[p] = baseline[p]
        elif p in baseline or g.r.random() < 0.85:
            args[p] = arg_for(g, name, p, baseline)
    # Known slow case left to the raster: one marker of diameter ~1e19 on a page
    # of 1e5+ device rows takes seconds to minutes. Keep diameters below that.
    d = args.get("diameter")
    if type(d) is float and not abs(d) < 1e6:
        args["diameter"] = 1e6 if d == d else d
    # An empty image with 2^32 rows still walks its rows (seconds, minutes under
    # ASan): keep the other side of a zero side small.
    wh = [args.get(k) for k in ("width", "height")]
    if all(type(v) is int for v in wh) and 0 in wh and max(wh) > 4096:
        args["width" if wh[0] else "height"] = 3
    if log:
        log.write(f"{recv}.{name}({fmt(args, limit=0)})\n")
        log.flush()
    t0 = time.monotonic()
    try:
        fn(**args)
    except DOCUMENTED:
        with STATS.lock:
            STATS.errors += 1
    except BaseException as e:  # noqa: BLE001 - the point is to catch the rest
        with STATS.lock:
            STATS.failures.append(f"{name}({fmt(args)}) -> {type(e).__name__}: {e}")
    dt = time.monotonic() - t0
    if dt > 20:
        with STATS.lock:
            STATS.failures.append(f"SLOW {dt:.1f}s {name}({fmt(args)})")
    with STATS.lock:
        STATS.calls += 1


def worker(seed, deadline, log_path, shared_scenes):
    sys.path.insert(0, "tests")
    from test_bad_input import BASELINES, SCENE_BASELINES  # noqa: E402
    g = Gen(random.Random(seed))
    log = open(log_path, "w") if log_path else None
    if log:
        log.write("")
    module_fns = [n for n, v in vars(tc).items()
                  if not n.startswith("_") and callable(v) and not isinstance(v, type)]
    scene_fns = [n for n, v in vars(tc.Scene).items() if not n.startswith("_") and callable(v)]
    drawing = [n for n in scene_fns if n != "to_png"]
    while time.monotonic() < deadline:
        r = g.r.random()
        new_case(log)
        if r < 0.35:
            name = g.r.choice(module_fns)
            fn = getattr(tc, name)
            call(g, fn, name, BASELINES.get(name, {}), log, sig_of(tc, name), recv="tc")
        elif r < 0.8:
            s = build_scene(g, SCENE_BASELINES, drawing, log)
            name = g.r.choice(scene_fns)
            call(g, getattr(s, name), name, SCENE_BASELINES.get(name, {}), log, sig_of(s, name))
            if g.r.random() < 0.5:
                dpi = g.r.choice([72.0, 30.0, 150.0])
                if log:
                    log.write(f"s.to_png(dpi={dpi!r})\n")
                    log.flush()
                try:
                    s.to_png(dpi=dpi)
                except DOCUMENTED:
                    pass
        else:
            # Shared scenes: other threads export and measure them at the same time.
            k = g.r.randrange(len(shared_scenes))
            s = shared_scenes[k]
            name = g.r.choice(scene_fns)
            call(g, getattr(s, name), name, SCENE_BASELINES.get(name, {}), log, sig_of(s, name),
                 recv=f"shared[{k}]")
    if log:
        log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--log", default="/tmp/fuzz_case")
    a = ap.parse_args()
    shared = []
    for i in range(3):
        s = tc.Scene(200.0, 150.0)
        s.add_path([(0, 0), (200, 150), (0, 150)], fill_color=(0, 128, 0, 200), close=True,
                   stroke_color=(0, 0, 0, 255), dash=[3.0, 1.0])
        s.add_text(10, 50, "Shared \u4e00 scene", 14.0)
        shared.append(s)
    deadline = time.monotonic() + a.seconds
    threads = [threading.Thread(target=worker, args=(a.seed * 1000 + i, deadline,
                                                    f"{a.log}.{i}", shared))
               for i in range(a.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"fuzz: {STATS.calls} calls, {STATS.errors} documented errors, "
          f"{len(STATS.failures)} failures in {a.seconds:.0f} s, seed {a.seed}, "
          f"{a.threads} threads")
    for f in STATS.failures[:50]:
        print("FAIL", f)
    return 1 if STATS.failures else 0


if __name__ == "__main__":
    sys.exit(main())
