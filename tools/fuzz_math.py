"""Fuzzing of the math typesetter: random and adversarial TeX-like labels
through Scene.measure_math, Scene.math_unknown_commands and Scene.add_math
(+ to_png for a share of the cases).

Labels are built from the whole command vocabulary (each command also without
its arguments), unbalanced braces, deep nesting, long runs, random code points,
and sizes that include 0, negative, huge, infinite and NaN. A call may only
return or raise a documented argument error; a crash is for the sanitizer
build to explain:

    ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(gcc -print-file-name=libasan.so) \\
        $(gcc -print-file-name=libubsan.so)" PYTHONPATH=build/asan \\
        python3 tools/fuzz_math.py --seconds 600 --seed 1

The current case is written to --log before it runs, so the last line of the
log after a crash is its reproducer. The count of executions (measure_math,
unknown-command and add_math calls) is printed at the end. Under the sanitizers
the module manages only tens of labels per second; tools/fuzz_math_main.cpp is
the same generator as a native driver for long runs."""
import argparse
import math
import random
import sys
import time

import _trelvik_core as tc

COMMANDS = """alpha beta gamma delta epsilon varepsilon zeta eta theta iota kappa lambda mu nu xi
omicron pi rho varsigma sigma tau upsilon phi chi psi omega vartheta varphi varpi varrho Gamma
Delta Theta Lambda Xi Pi Sigma Upsilon Phi Psi Omega neg lnot degree prime hbar hslash Im ell wp
Re aleph beth forall partial exists nexists emptyset varnothing nabla surd infty angle
measuredangle top bot Box triangle spadesuit heartsuit diamondsuit clubsuit flat natural sharp
checkmark pm times div dagger ddagger mp setminus ast circ bullet land wedge lor vee cap cup wr
uplus sqcap sqcup oplus ominus otimes oslash odot diamond cdot star bigtriangleup triangleright
bigtriangledown triangleleft amalg gets leftarrow uparrow to rightarrow downarrow leftrightarrow
updownarrow nwarrow nearrow searrow swarrow mapsto hookleftarrow hookrightarrow Leftarrow
Rightarrow Leftrightarrow in notin ni owns propto mid parallel sim simeq cong approx asymp doteq
ne neq equiv le leq ge geq ll gg prec succ subset supset subseteq supseteq sqsubseteq sqsupseteq
vdash dashv perp models bowtie longleftarrow longrightarrow Longrightarrow preceq succeq lceil
lfloor langle rceil rfloor rangle ldots dots vdots cdots ddots prod coprod sum int iint iiint
oint bigwedge bigvee bigcap bigcup bigodot bigoplus bigotimes biguplus bigsqcup Pr arccos arcsin
arctan arg argmax argmin cos cosh cot coth csc deg det dim exp gcd hom inf ker lg lim liminf
limsup ln log max min sec sin sinh sup tan tanh operatorname mathrm mathbf mathit mathbfit mathbb
mathcal mathscr mathfrak mathsf mathsfbf mathtt hat check tilde acute grave dot ddot breve bar
vec widehat widetilde overline frac dfrac tfrac binom sqrt left right text textcolor colorbox
begin end limits nolimits displaystyle textstyle scriptstyle scriptscriptstyle quad qquad
sfrac foo vert Vert lbrace rbrace backslash""".split()
PUNCT_COMMANDS = [" ", ",", ":", ";", "!", "{", "}", "|", "\\", "_", "%", "$", "&", "#", "^", ""]
ENVS = ["matrix", "pmatrix", "bmatrix", "Bmatrix", "vmatrix", "Vmatrix", "cases", "array",
        "aligned", "nope", ""]
COLORS = ["#f00", "f00", "FF000080", "1234", "zz", "", " #abcdef ", "red", "#", "#12345"]
ATOMS = list("abxyz0123+-*/=<>()[]|.,;:!'&~ ^_{}") + ["\t", "\u00e9", "\u03b1", "\u2211",
                                                       "\U0001f600", "\u0301", "\x00", "\uffff"]
SIZES = [10.0, 0.0, -5.0, 1e-30, 4.0, 1e6, 1e30, 3.4e38, math.inf, -math.inf, math.nan, 72.0]
FONTS = ["body", "body-bold", "body-italic", "body-bolditalic", "math", "oblique", ""]


def token(rng, depth):
    r = rng.random()
    if r < 0.35:
        return rng.choice(ATOMS)
    if r < 0.6:
        return "\\" + rng.choice(COMMANDS)
    if r < 0.65:
        return "\\" + rng.choice(PUNCT_COMMANDS)
    if depth > 3:
        return rng.choice(ATOMS)
    if r < 0.75:
        return "{" + label_body(rng, depth + 1) + ("}" if rng.random() < 0.9 else "")
    if r < 0.82:
        cmd = rng.choice(["frac", "binom", "sqrt", "sqrt[3]", "textcolor{" + rng.choice(COLORS) + "}",
                          "colorbox{" + rng.choice(COLORS) + "}", "mathbb", "hat", "text"])
        return "\\" + cmd + "{" + label_body(rng, depth + 1) + "}{" + label_body(rng, depth + 1) + "}"
    if r < 0.88:
        return ("\\left" + rng.choice(["(", "[", "\\{", ".", "\\langle", "|", "\\Vert", "<", ""])
                + label_body(rng, depth + 1)
                + ("\\right" + rng.choice([")", "]", "\\}", ".", "\\rangle", "|", ""])
                   if rng.random() < 0.8 else ""))
    if r < 0.93:
        env = rng.choice(ENVS)
        cells = "&".join(label_body(rng, depth + 2) for _ in range(rng.randint(0, 3)))
        rows = "\\\\".join(cells for _ in range(rng.randint(0, 3)))
        return "\\begin{" + env + "}" + rows + ("\\end{" + env + "}" if rng.random() < 0.8 else "")
    return rng.choice(["^", "_"]) + token(rng, depth + 1)


def label_body(rng, depth=0):
    return "".join(token(rng, depth) for _ in range(rng.randint(0, 8 if depth == 0 else 4)))


def adversarial(rng):
    n = rng.choice([10, 100, 1000, 20000])
    kind = rng.randrange(8)
    if kind == 0:
        return "$" + "{" * n + "x" + "}" * rng.randint(0, n) + "$"
    if kind == 1:
        return "$" + ("\\" + rng.choice(["frac", "sqrt", "hat", "left(", "mathbb", "binom"])) * n + "$"
    if kind == 2:
        return "$" + "x^" * n + "$"
    if kind == 3:
        return "$" + "\\begin{pmatrix}" * min(n, 2000) + "a&b\\\\" * 10 + "$"
    if kind == 4:
        cps = (rng.randrange(0x20, 0x2FFFF) for _ in range(min(n, 5000)))
        return "$" + "".join(chr(c) for c in cps if not 0xD800 <= c <= 0xDFFF) + "$"
    if kind == 5:
        return "$" + "\\sqrt[" * n + "]" * rng.randint(0, 3) + "$"
    if kind == 6:
        return "\\$" * n + "$" * rng.randint(0, 3)
    return "$" + "\\" * n + "$"


def make_label(rng):
    if rng.random() < 0.05:
        return adversarial(rng)
    parts = []
    for _ in range(rng.randint(1, 3)):
        if rng.random() < 0.3:
            parts.append(rng.choice(["Area ", " m", "x", "", "\\$5", "a\\b"]))
        parts.append("$" + label_body(rng) + ("$" if rng.random() < 0.95 else ""))
    return "".join(parts)


EXECUTIONS = 0


def one_case(rng, render=False, log=None):
    """One label through the three methods; returns the label."""
    global EXECUTIONS
    label = make_label(rng)
    size = rng.choice(SIZES) if rng.random() < 0.3 else rng.uniform(4, 40)
    font = rng.choice(FONTS)
    if log is not None:
        log.write(f"{label!r} {size!r} {font!r} render={render}\n")
        log.flush()
    if rng.random() < 0.1:
        tc.set_mathtext_fontset(rng.choice(["sans", "stix"]))
    s = tc.Scene(120.0, 60.0)
    w, a, d = s.measure_math(label, size, font)
    assert all(isinstance(v, float) for v in (w, a, d))
    names = s.math_unknown_commands(label, size, font)
    assert isinstance(names, list)
    s.add_math(rng.uniform(-10, 60), rng.uniform(0, 60), label, size,
               color=(rng.randrange(256), 0, 0, 255), font=font)
    EXECUTIONS += 3
    if render:
        s.to_png(rng.choice([36.0, 72.0]))
    return label


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--render", type=float, default=0.05, help="share of cases rendered")
    ap.add_argument("--log", default="/tmp/fuzz_math.log")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    end = time.monotonic() + args.seconds
    cases = 0
    with open(args.log, "w") as log:
        while time.monotonic() < end:
            one_case(rng, render=rng.random() < args.render, log=log)
            cases += 1
    tc.set_mathtext_fontset("sans")
    print(f"{cases} labels, {EXECUTIONS} executions in {args.seconds:.0f} s (seed {args.seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
