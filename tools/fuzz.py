"""Time-boxed random fuzzing of every module function and Scene method.

Each case calls one entry point with arguments drawn from a pool of hostile
values (non-finite and huge floats, wrong types, odd strings, empty, huge and
mismatched arrays) mixed with valid ones, so that calls get past argument
conversion into the native code, or runs one of the hostile scenarios below
(huge shapes on tall pages, dashes against huge widths, sub-pixel dashes, dense
lines, long mark clusters, bidi control runs, kernel output sizes, coarse images
stretched far past the page in SVG and PDF). A call may
return or raise one of the documented exception types; anything else is
reported, and a crash is left for the sanitizer build to explain. Array sizes
are bounded so that no single call can ask for more than about a gigabyte.

Every call is timed, the export after each generated scene included. A call
slower than --budget seconds is replayed alone in a child interpreter (so that
a loaded machine does not make noise); when the replay is slow too it is a
failure, reported with the case's replay script. A call still running after
--hang seconds ends the run with that script. A raster export in a hostile
scenario may take ten more nanoseconds per pixel of the page it encodes.

    ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(gcc -print-file-name=libasan.so) \
        $(gcc -print-file-name=libubsan.so)" PYTHONPATH=build/asan \
        python3 tools/fuzz.py --seconds 300 --seed 1 [--threads 4]

The current case is written to --log (one file per thread, suffixed .0, .1 ...)
before it runs, so the last lines of the log after a crash are its reproducer.
--concurrent-only runs only the cases in which several threads share scenes
(for the ThreadSanitizer build)."""
import argparse
import inspect
import math
import os
import random
import subprocess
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


SHARED_SETUP = """shared = []
for i in range(3):
    s = tc.Scene(200.0, 150.0)
    s.add_path([(0, 0), (200, 150), (0, 150)], fill_color=(0, 128, 0, 200), close=True,
               stroke_color=(0, 0, 0, 255), dash=[3.0, 1.0])
    s.add_text(10, 50, "Shared \u4e00 scene", 14.0)
    shared.append(s)
"""

REPLAY_HEADER = ("import math\nimport numpy as np\nimport _trelvik_core as tc\n"
                 "nan, inf = math.nan, math.inf\n")


class CaseLog:
    """The case in progress as a replayable script: kept in memory for reports
    and written through to `path` (if any) so that it survives a crash."""

    def __init__(self, path):
        self.lines = []
        self.f = open(path, "w") if path else None

    def new(self):
        self.lines = []
        if self.f:
            self.f.seek(0)
            self.f.truncate()

    def write(self, text):
        self.lines.append(text)
        if self.f:
            self.f.write(text)

    def flush(self):
        if self.f:
            self.f.flush()

    def script(self):
        body = "".join(self.lines)
        setup = SHARED_SETUP if "shared[" in body else ""
        return REPLAY_HEADER + setup + body

    def close(self):
        if self.f:
            self.f.close()


class Stats:
    def __init__(self):
        self.calls = 0
        self.errors = 0
        self.slowest = (0.0, "")
        self.failures = []
        self.noise = []
        self.lock = threading.Lock()
        self.running = {}  # thread id -> (start, CaseLog) of the call in flight


STATS = Stats()
SANITIZED = "san" in os.environ.get("LD_PRELOAD", "")
BUDGET = 5.0
HANG = 120.0


def replay_time(script, limit):
    """Seconds the script takes alone in a fresh interpreter (None past `limit`)."""
    t0 = time.monotonic()
    try:
        subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=limit,
                       env=os.environ.copy())
    except subprocess.TimeoutExpired:
        return None
    return time.monotonic() - t0


def timed(label, run, log):
    """Runs one call: documented errors count, anything else is a failure, and
    a call over the budget is a failure when its replay alone is slow too."""
    me = threading.get_ident()
    t0 = time.monotonic()
    with STATS.lock:
        STATS.running[me] = (t0, log)
    try:
        run()
    except DOCUMENTED:
        with STATS.lock:
            STATS.errors += 1
    except BaseException as e:  # noqa: BLE001 - the point is to catch the rest
        with STATS.lock:
            STATS.failures.append(f"{label} -> {type(e).__name__}: {e}\nreplay:\n"
                                  + log.script())
    dt = time.monotonic() - t0
    with STATS.lock:
        del STATS.running[me]
        STATS.calls += 1
        if dt > STATS.slowest[0]:
            STATS.slowest = (dt, label)
    if dt > BUDGET:
        limit = max(4 * BUDGET, 30.0)
        alone = replay_time(log.script(), limit)
        took = f"over {limit:.0f}" if alone is None else f"{alone:.1f}"
        line = f"SLOW {dt:.1f} s ({took} s alone) {label}"
        with STATS.lock:
            if alone is None or alone > BUDGET:
                STATS.failures.append(line + "\nreplay:\n" + log.script())
            else:
                STATS.noise.append(line)


def call(g, fn, name, baseline, log, params, recv="s"):
    args = {}
    for p in params:
        if p in baseline and g.r.random() < 0.5:
            args[p] = baseline[p]
        elif p in baseline or g.r.random() < 0.85:
            args[p] = arg_for(g, name, p, baseline)
    if log:
        log.write(f"{recv}.{name}({fmt(args, limit=0)})\n")
        log.flush()
    timed(f"{recv}.{name}({fmt(args)})", lambda: fn(**args), log)


# ---- hostile scenarios --------------------------------------------------------------------
# Each returns a list of statements; they run one by one in a namespace holding
# tc, np, math, nan and inf, each timed like any other call, and the list is the
# case's replay script.

MARKERS = ["o", "s", "h", "H", "*", "+", "x", "D", "p", "8", "^", "|"]


def sc_tall_markers(g):
    n = g.r.choice([1, 2, 65])
    d = g.r.choice([1e6, 1e12, 1e19, 3.4e38, 1e300, math.inf])
    # Narrow pages: the raster stays small, so any slowness is the shapes' own.
    return [f"s = tc.Scene({g.r.choice([1.0, 5.0])!r}, {g.r.choice([1e4, 1e5, 1e6])!r})",
            f"s.add_markers_xform([0.5] * {n}, [float(i) * 7.0 for i in range({n})], 1.0, 0.0, "
            f"1.0, 0.0, marker={g.r.choice(MARKERS)!r}, diameter={d!r}, "
            f"fill_color=(255, 0, 0, 255), edge_color={g.r.choice([None, (0, 0, 0, 255)])!r}, "
            f"edge_width={g.r.choice([0.5, 1e6, math.inf])!r})",
            f"s.to_png(dpi={g.r.choice([72.0, 150.0])!r})"]


def sc_dash_huge_width(g):
    w = g.r.choice([1e4, 1e6, 1e9, 2.0 ** 31, 1e15, 3.4e38, math.inf])
    length = g.r.choice([200.0, 2e5, 1e9])
    dash = g.r.choice([[1.0, 1.0], [2.0, 1.0], [0.1, 0.1], [1e-3, 5.0]])
    return [f"s = tc.Scene({g.r.choice(['100.0, 100.0', '1.0, 1e5', '640.0, 480.0'])})",
            f"s.add_path([(0.0, 50.0), ({length!r}, 50.0), ({length!r}, 0.0)], "
            f"stroke_color=(0, 0, 0, 255), stroke_width={w!r}, dash={dash!r}, "
            f"cap={g.r.choice(['round', 'square', 'butt'])!r}, "
            f"join={g.r.choice(['round', 'miter', 'bevel'])!r})",
            f"s.to_png(dpi={g.r.choice([72.0, 150.0])!r})"]


def sc_line_xform_huge(g):
    n = g.r.choice([4, 100, 10000])
    return [f"s = tc.Scene({g.r.choice(['100.0, 100.0', '1.0, 1e5', '5.0, 1e6'])})",
            f"xs = np.linspace(-50.0, 50.0, {n}); ys = np.sin(xs) * 40.0 + 50.0",
            f"s.add_line_xform(xs, ys, 1.0, 50.0, 1.0, 0.0, (0, 0, 255, 255), "
            f"stroke_width={g.r.choice([1e6, 2.0 ** 31, 1e12, 1.0])!r}, "
            f"dash={g.r.choice([None, [2.0, 1.0], [1e-6, 0.0]])!r}, "
            f"cap={g.r.choice(['round', 'butt'])!r}, x_scale={g.r.choice(['symlog:1', 'linear', 'log'])!r}, "
            f"simplify={g.r.random() < 0.5!r})",
            f"s.to_png(dpi={g.r.choice([72.0, 150.0, 1000.0])!r})"]


def sc_subpixel_dashes(g):
    n = g.r.choice([1000, 10000, 50000])
    step = g.r.choice([1e-6, 1e-4, 1e-9])
    return ["s = tc.Scene(1, 1000)",
            f"s.add_line_xform([i * {step!r} for i in range({n})], "
            f"[(i % 5) * {step!r} for i in range({n})], 1, 0, 10, 5e-6, (0, 0, 0, 255), "
            f"stroke_width={g.r.choice([1.0, 0.1, 5.0])!r}, dash=[{step!r}, {g.r.choice([0.0, step])!r}], "
            f"cap='round', simplify=False)",
            "s.to_png(dpi=72)"]


def sc_dense_line(g):
    # A million-point stroke takes seconds in a release build and minutes under
    # the Debug sanitizer runtimes, so sanitized runs draw a tenth of it.
    n = g.r.choice([10_000, 30_000, 100_000] if SANITIZED else [100_000, 300_000, 1_000_000])
    seed = g.r.randrange(1000)
    return [f"y = np.random.default_rng({seed}).normal(0, 1, {n})",
            f"s = tc.Scene({g.r.choice(['288, 216', '400, 400', '2000, 100'])})",
            f"s.add_line_xform(np.arange({n}, dtype=float), y, 260 / {n}, 14, -30, 108, "
            f"(0, 0, 255, 255), simplify=False)",
            f"s.to_png(dpi={g.r.choice([72.0, 100.0])!r})"]


BASES = ["a", "\u0627", "\u05d0", "\u0915", "\u0e01", "\U0001F600", "\u1100", " ", ""]
MARKS = ["\u0301", "\u064b", "\u05b8", "\u093f", "\u0e31", "\ufe0f", "\u200d", "\u20dd", "\u034f",
         "\u0301\u0302\u0303", "\u0670\u0651"]


def sc_mark_cluster(g):
    n = g.r.choice([10, 65, 1000, 65535, 65536, 100_000])
    text = f"{g.r.choice(BASES)!r} + {g.r.choice(MARKS)!r} * {n}"
    if g.r.random() < 0.3:
        text = f"({text}) * 3 + 'x'"
    size = g.r.choice([12.0, 0.0, 1e30, math.inf, 3.4e38])
    page = g.r.choice(["100.0, 100.0", "1.0, 1e5"])
    return [f"s = tc.Scene({page})",
            f"t = {text}",
            f"s.measure_text(t, {size!r})",
            f"s.add_text(1.0, 10.0, t, {size!r})",
            f"s.to_png(dpi={g.r.choice([72.0, 150.0])!r})"]


BIDI = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c"


def sc_bidi_run(g):
    n = g.r.choice([100, 10_000, 45_000, 160_000])
    mix = g.r.choice([BIDI, BIDI[4], BIDI + "a\u05d0\u0627 ", BIDI + "\u0301"])
    size = g.r.choice([12.0, 1e30, math.inf])
    return [f"import random; r = random.Random({g.r.randrange(10**6)})",
            f"t = ''.join(r.choice({mix!r}) for _ in range({n}))",
            "s = tc.Scene(100.0, 100.0)",
            f"s.measure_text(t, {size!r})",
            "s.missing_glyphs(t)",
            f"s.add_text(1.0, 10.0, t, {size!r})",
            "s.to_png(dpi=72.0)"]


def sc_kernel_sizes(g):
    k = g.r.randrange(5)
    if k == 0:
        nx, ny = g.r.choice([(1000, 1000), (1, 10**8), (22360, 22360), (10**4, 10**4),
                             (2**32, 2**32), (1, 2**64 - 1)])
        return [f"tc.hist2d([0.5], [0.5], {nx}, {ny}, 0.0, 1.0, 0.0, 1.0)"]
    if k == 1:
        return [f"tc.histogram([0.5, 2.0], {g.r.choice([10**6, 10**8, 2**40, 2**64 - 1])})"]
    if k == 2:
        return [f"tc.hexbin([0.5], [0.5], {g.r.choice([100, 1000, 10**5, 2**40])}, 0.0, 1.0, 0.0, 1.0)"]
    if k == 3:
        w, h, nl = g.r.choice([(10, 10, 10**5), (10, 10, 10**6), (300, 300, 40), (1000, 1000, 3),
                               (2, 2**31, 1)])
        field = f"np.sin(np.arange({min(w * h, 10**6)}.0)) * np.cos(np.arange({min(w * h, 10**6)}.0) * 0.7)"
        return [f"tc.contour_lines({field}, {w}, {h}, np.linspace(-1, 1, {nl}))"]
    return [f"tc.contourf_image([0.0, 1.0, 2.0, 3.0], 2, 2, [0.0, 1.5, 3.0], bytes(8), "
            f"{g.r.choice([1, 100, 10**4, 2**32, 2**64 - 1])})"]


def sc_vector_images(g):
    # Coarse images stretched far past the page (upsampled to the pixel cap, or
    # thin enough that one side rounds to a single pixel), many of them, inside
    # scaling groups, exported as SVG or PDF.
    n = g.r.choice([1, 3, 70])
    w, h = g.r.choice([(2.0 ** 31, 4.0), (1e12, 4.0), (1e5, 1e5), (9.2e18, 2.0 ** 31), (4.0, 1e15)])
    scale = g.r.choice([1.0, 1e5, 1e-5])
    colormapped = g.r.random() < 0.5
    add = (f"s.add_colormapped_image([0.0, 0.5, 1.0, math.nan], 2, 2, 0.0, 1.0, lut, True, 0.0, 0.0, "
           f"{w!r}, {h!r})" if colormapped else
           f"s.add_image(bytes(range(16)), 2, 2, 0.0, 0.0, {w!r}, {h!r})")
    return ["s = tc.Scene(200.0, 150.0)",
            "lut = tc.colormap_rgba_lut(tc.colormap_table('viridis'), 1.0)",
            f"s.begin_group({scale!r}, 0.0, 0.0, {scale!r}, 0.0, 0.0)",
            f"for _ in range({n}): {add}",
            "s.end_group()",
            f"s.{g.r.choice(['to_svg', 'to_pdf'])}(dpi={g.r.choice([72.0, 200.0, 1000.0])!r})"]


SCENARIOS = [sc_tall_markers, sc_dash_huge_width, sc_line_xform_huge, sc_subpixel_dashes,
             sc_dense_line, sc_mark_cluster, sc_bidi_run, sc_kernel_sizes, sc_vector_images]


SCENARIO_RUNNER = """
import json, time
DOCUMENTED = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError, UnicodeError)
ns = {"tc": tc, "np": np, "math": math, "nan": nan, "inf": inf}
for stmt in STATEMENTS:
    t0 = time.monotonic()
    pixels = 0
    try:
        if stmt.startswith("s.to_png("):
            png = eval(stmt, ns)
            pixels = int.from_bytes(png[16:20], "big") * int.from_bytes(png[20:24], "big")
        else:
            exec(stmt, ns)
        outcome = "ok"
    except DOCUMENTED:
        outcome = "documented"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    print(json.dumps([time.monotonic() - t0, outcome, pixels]), flush=True)
"""

# Seconds a raster export may take beyond the budget per pixel it encodes: a
# page of a billion pixels costs seconds to fill and deflate whatever is drawn
# on it, which is the page's size, not a stall.
SECONDS_PER_PIXEL = 1e-8


def over_budget(dt, pixels):
    return dt > BUDGET + pixels * SECONDS_PER_PIXEL


def scenario_child(statements, limit):
    """Runs the statements in a fresh interpreter: (per-statement [seconds,
    outcome] pairs, return code or None when it ran past `limit`)."""
    script = REPLAY_HEADER + f"STATEMENTS = {statements!r}\n" + SCENARIO_RUNNER
    try:
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=limit, env=os.environ.copy())
        out, rc = proc.stdout, proc.returncode
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        rc = None
    import json
    return [json.loads(line) for line in out.splitlines() if line.startswith("[")], rc


def run_scenario(g, log):
    """A hostile scenario runs in a child interpreter, so that a stall (which no
    thread can interrupt) or a crash ends only the child."""
    scenario = g.r.choice(SCENARIOS)
    statements = scenario(g)
    for stmt in statements:
        log.write(stmt + "\n")
    log.flush()
    results, rc = scenario_child(statements, HANG)
    with STATS.lock:
        STATS.calls += len(results)
        STATS.errors += sum(1 for _, outcome, _ in results if outcome == "documented")
    report = "\nreplay:\n" + log.script()
    name = scenario.__name__
    if rc is None or rc != 0:
        stmt = statements[min(len(results), len(statements) - 1)]
        what = f"HANG over {HANG:.0f} s" if rc is None else f"CRASH (return code {rc})"
        with STATS.lock:
            STATS.failures.append(f"{what} {name}: {stmt[:200]}{report}")
        return
    for (dt, outcome, _), stmt in zip(results, statements):
        label = f"{name}: {stmt[:200]}"
        with STATS.lock:
            if dt > STATS.slowest[0]:
                STATS.slowest = (dt, label)
            if outcome not in ("ok", "documented"):
                STATS.failures.append(f"{label} -> {outcome}{report}")
    slow = [(dt, st) for (dt, _, px), st in zip(results, statements) if over_budget(dt, px)]
    if slow:
        again, rc2 = scenario_child(statements, HANG)
        confirmed = rc2 is None or any(over_budget(dt, px) for dt, _, px in again)
        for dt, st in slow:
            line = f"SLOW {dt:.1f} s {name}: {st[:200]}"
            with STATS.lock:
                if confirmed:
                    STATS.failures.append(line + " (slow again when rerun)" + report)
                else:
                    STATS.noise.append(line)


def watchdog(stop):
    """Reports a call that hangs (it cannot be interrupted; the run goes on in
    the other threads, and the report is printed when the run ends)."""
    reported = set()
    while not stop.wait(1.0):
        now = time.monotonic()
        with STATS.lock:
            for tid, (t0, log) in STATS.running.items():
                if now - t0 > HANG and (tid, t0) not in reported:
                    reported.add((tid, t0))
                    STATS.failures.append(f"HANG: a call has run for {now - t0:.0f} s"
                                          f"\nreplay:\n{log.script()}")


def worker(seed, deadline, log_path, shared_scenes, concurrent_only):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    sys.path.insert(0, "tests")
    from test_bad_input import BASELINES, SCENE_BASELINES  # noqa: E402
    g = Gen(random.Random(seed))
    log = CaseLog(log_path)
    module_fns = [n for n, v in vars(tc).items()
                  if not n.startswith("_") and callable(v) and not isinstance(v, type)]
    scene_fns = [n for n, v in vars(tc.Scene).items() if not n.startswith("_") and callable(v)]
    drawing = [n for n in scene_fns if not n.startswith("to_")]
    while time.monotonic() < deadline:
        r = 0.9 if concurrent_only else g.r.random()
        log.new()
        if r < 0.3:
            name = g.r.choice(module_fns)
            fn = getattr(tc, name)
            call(g, fn, name, BASELINES.get(name, {}), log, sig_of(tc, name), recv="tc")
        elif r < 0.7:
            s = build_scene(g, SCENE_BASELINES, drawing, log)
            name = g.r.choice(scene_fns)
            call(g, getattr(s, name), name, SCENE_BASELINES.get(name, {}), log, sig_of(s, name))
            if g.r.random() < 0.5:
                # Any of the three exports: the vector ones size images by the
                # same transforms and have their own ways to blow up.
                dpi = g.r.choice([72.0, 30.0, 150.0])
                fmt_name = g.r.choice(["to_png", "to_png", "to_svg", "to_pdf"])
                log.write(f"s.{fmt_name}(dpi={dpi!r})\n")
                log.flush()
                export = getattr(s, fmt_name)
                timed(f"s.{fmt_name}(dpi={dpi!r})", lambda: export(dpi=dpi), log)
        elif r < 0.8:
            run_scenario(g, log)
        else:
            # Shared scenes: other threads export and measure them at the same time.
            k = g.r.randrange(len(shared_scenes))
            s = shared_scenes[k]
            name = g.r.choice(scene_fns)
            call(g, getattr(s, name), name, SCENE_BASELINES.get(name, {}), log, sig_of(s, name),
                 recv=f"shared[{k}]")
    log.close()


def main():
    global BUDGET, HANG
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--log", default="/tmp/fuzz_case")
    ap.add_argument("--budget", type=float, default=None,
                    help="seconds a call may take (default 5; 20 under the sanitizer runtimes)")
    ap.add_argument("--hang", type=float, default=None,
                    help="seconds after which a running call ends the run (default 24 x budget)")
    ap.add_argument("--concurrent-only", action="store_true",
                    help="only the cases that share scenes between threads")
    a = ap.parse_args()
    BUDGET = a.budget if a.budget is not None else (20.0 if SANITIZED else 5.0)
    HANG = a.hang if a.hang is not None else 24 * BUDGET
    ns = {"tc": tc}
    exec(SHARED_SETUP, ns)
    shared = ns["shared"]
    stop = threading.Event()
    threading.Thread(target=watchdog, args=(stop,), daemon=True).start()
    deadline = time.monotonic() + a.seconds
    threads = [threading.Thread(target=worker, args=(a.seed * 1000 + i, deadline,
                                                    f"{a.log}.{i}" if a.log else None, shared,
                                                    a.concurrent_only))
               for i in range(a.threads)]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        # A thread stuck in a hung call is reported by the watchdog and left.
        t.join(max(deadline - time.monotonic(), 0) + HANG + 5)
    stop.set()
    print(f"fuzz: {STATS.calls} calls, {STATS.errors} documented errors, "
          f"{len(STATS.failures)} failures in {a.seconds:.0f} s, seed {a.seed}, "
          f"{a.threads} threads, budget {BUDGET:.0f} s; slowest call {STATS.slowest[0]:.2f} s: "
          f"{STATS.slowest[1][:300]}")
    for n in STATS.noise[:50]:
        print("NOISE", n)
    for f in STATS.failures[:50]:
        print("FAIL", f)
    sys.stdout.flush()
    rc = 1 if STATS.failures else 0
    if any(t.is_alive() for t in threads):
        os._exit(rc)  # a hung native call cannot be joined
    return rc


if __name__ == "__main__":
    sys.exit(main())
