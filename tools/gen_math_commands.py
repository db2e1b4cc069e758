"""Generates src/math/commands.inc: the math command vocabulary as one table
sorted by name (the engine looks names up by binary search).

    python3 tools/gen_math_commands.py > src/math/commands.inc

Each row: name, kind, atom class, value (code point, width in 1/100000 em,
alphabet style or accent kind, as the kind says)."""

DIRECTIVES = ["limits", "nolimits", "displaystyle", "textstyle", "scriptstyle",
              "scriptscriptstyle"]

# Explicit spaces, in 1/100000 of the font size.
SPACES = [(" ", 25000), (",", 16667), (":", 22222), (";", 27778), ("!", -16667),
          ("quad", 100000), ("qquad", 200000)]

ALPHABETS = [("mathrm", "Roman"), ("mathbf", "Bold"), ("mathit", "Italic"),
             ("mathbfit", "BoldItalic"), ("mathbb", "DoubleStruck"), ("mathcal", "Script"),
             ("mathscr", "Script"), ("mathfrak", "Fraktur"), ("mathsf", "SansSerif"),
             ("mathsfbf", "SansSerifBold"), ("mathtt", "Monospace")]

# Accent kinds in the order of the engine's AccentKind.
ACCENTS = ["hat", "check", "tilde", "acute", "grave", "dot", "ddot", "breve", "bar", "vec",
           "widehat", "widetilde", "overline"]

STRUCTURE = [("frac", "Frac", "Ord"), ("dfrac", "Frac", "Ord"), ("tfrac", "Frac", "Ord"),
             ("binom", "Binom", "Inner"), ("sqrt", "Sqrt", "Ord"), ("left", "Left", "Inner"),
             ("right", "Right", "Ord"), ("text", "Text", "Ord"),
             ("textcolor", "TextColor", "Ord"), ("colorbox", "ColorBox", "Ord"),
             ("begin", "Begin", "Inner"), ("operatorname", "OperatorName", "Op")]

# Symbols by atom class: (name, code point).
SYMBOLS = {
    "Ord": [
        ("alpha", 0x03B1), ("beta", 0x03B2), ("gamma", 0x03B3), ("delta", 0x03B4),
        ("epsilon", 0x03B5), ("varepsilon", 0x03B5), ("zeta", 0x03B6), ("eta", 0x03B7),
        ("theta", 0x03B8), ("iota", 0x03B9), ("kappa", 0x03BA), ("lambda", 0x03BB),
        ("mu", 0x03BC), ("nu", 0x03BD), ("xi", 0x03BE), ("omicron", 0x03BF), ("pi", 0x03C0),
        ("rho", 0x03C1), ("varsigma", 0x03C2), ("sigma", 0x03C3), ("tau", 0x03C4),
        ("upsilon", 0x03C5), ("phi", 0x03C6), ("chi", 0x03C7), ("psi", 0x03C8),
        ("omega", 0x03C9), ("vartheta", 0x03D1), ("varphi", 0x03D5), ("varpi", 0x03D6),
        ("varrho", 0x03F1), ("Gamma", 0x0393), ("Delta", 0x0394), ("Theta", 0x0398),
        ("Lambda", 0x039B), ("Xi", 0x039E), ("Pi", 0x03A0), ("Sigma", 0x03A3),
        ("Upsilon", 0x03A5), ("Phi", 0x03A6), ("Psi", 0x03A8), ("Omega", 0x03A9),
        ("neg", 0x00AC), ("lnot", 0x00AC), ("degree", 0x00B0), ("prime", 0x2032),
        ("hbar", 0x210F), ("hslash", 0x210F), ("Im", 0x2111), ("ell", 0x2113), ("wp", 0x2118),
        ("Re", 0x211C), ("aleph", 0x2135), ("beth", 0x2136), ("forall", 0x2200),
        ("partial", 0x2202), ("exists", 0x2203), ("nexists", 0x2204), ("emptyset", 0x2205),
        ("varnothing", 0x2205), ("nabla", 0x2207), ("surd", 0x221A), ("infty", 0x221E),
        ("angle", 0x2220), ("measuredangle", 0x2221), ("top", 0x22A4), ("bot", 0x22A5),
        ("Box", 0x25A1), ("triangle", 0x25B3), ("spadesuit", 0x2660), ("heartsuit", 0x2661),
        ("diamondsuit", 0x2662), ("clubsuit", 0x2663), ("flat", 0x266D), ("natural", 0x266E),
        ("sharp", 0x266F), ("checkmark", 0x2713),
    ],
    "Bin": [
        ("pm", 0x00B1), ("times", 0x00D7), ("div", 0x00F7), ("dagger", 0x2020),
        ("ddagger", 0x2021), ("mp", 0x2213), ("setminus", 0x2216), ("ast", 0x2217),
        ("circ", 0x2218), ("bullet", 0x2219), ("land", 0x2227), ("wedge", 0x2227),
        ("lor", 0x2228), ("vee", 0x2228), ("cap", 0x2229), ("cup", 0x222A), ("wr", 0x2240),
        ("uplus", 0x228E), ("sqcap", 0x2293), ("sqcup", 0x2294), ("oplus", 0x2295),
        ("ominus", 0x2296), ("otimes", 0x2297), ("oslash", 0x2298), ("odot", 0x2299),
        ("diamond", 0x22C4), ("cdot", 0x22C5), ("star", 0x22C6), ("bigtriangleup", 0x25B3),
        ("triangleright", 0x25B7), ("bigtriangledown", 0x25BD), ("triangleleft", 0x25C1),
        ("amalg", 0x2A3F),
    ],
    "Rel": [
        ("gets", 0x2190), ("leftarrow", 0x2190), ("uparrow", 0x2191), ("to", 0x2192),
        ("rightarrow", 0x2192), ("downarrow", 0x2193), ("leftrightarrow", 0x2194),
        ("updownarrow", 0x2195), ("nwarrow", 0x2196), ("nearrow", 0x2197), ("searrow", 0x2198),
        ("swarrow", 0x2199), ("mapsto", 0x21A6), ("hookleftarrow", 0x21A9),
        ("hookrightarrow", 0x21AA), ("Leftarrow", 0x21D0), ("Rightarrow", 0x21D2),
        ("Leftrightarrow", 0x21D4), ("in", 0x2208), ("notin", 0x2209), ("ni", 0x220B),
        ("owns", 0x220B), ("propto", 0x221D), ("mid", 0x2223), ("parallel", 0x2225),
        ("sim", 0x223C), ("simeq", 0x2243), ("cong", 0x2245), ("approx", 0x2248),
        ("asymp", 0x224D), ("doteq", 0x2250), ("ne", 0x2260), ("neq", 0x2260),
        ("equiv", 0x2261), ("le", 0x2264), ("leq", 0x2264), ("ge", 0x2265), ("geq", 0x2265),
        ("ll", 0x226A), ("gg", 0x226B), ("prec", 0x227A), ("succ", 0x227B), ("subset", 0x2282),
        ("supset", 0x2283), ("subseteq", 0x2286), ("supseteq", 0x2287), ("sqsubseteq", 0x2291),
        ("sqsupseteq", 0x2292), ("vdash", 0x22A2), ("dashv", 0x22A3), ("perp", 0x22A5),
        ("models", 0x22A8), ("bowtie", 0x22C8), ("longleftarrow", 0x27F5),
        ("longrightarrow", 0x27F6), ("Longrightarrow", 0x27F9), ("preceq", 0x2AAF),
        ("succeq", 0x2AB0),
    ],
    "Open": [
        ("lceil", 0x2308), ("lfloor", 0x230A), ("langle", 0x27E8),
    ],
    "Close": [
        ("rceil", 0x2309), ("rfloor", 0x230B), ("rangle", 0x27E9),
    ],
    "Punct": [
        ("ldots", 0x2026),
    ],
    "Inner": [
        ("dots", 0x2026), ("vdots", 0x22EE), ("cdots", 0x22EF), ("ddots", 0x22F1),
    ],
}

# Large operators: (name, code point).
BIG_OPERATORS = [
    ("prod", 0x220F), ("coprod", 0x2210), ("sum", 0x2211), ("int", 0x222B), ("iint", 0x222C),
    ("iiint", 0x222D), ("oint", 0x222E), ("bigwedge", 0x22C0), ("bigvee", 0x22C1),
    ("bigcap", 0x22C2), ("bigcup", 0x22C3), ("bigodot", 0x2A00), ("bigoplus", 0x2A01),
    ("bigotimes", 0x2A02), ("biguplus", 0x2A04), ("bigsqcup", 0x2A06),
]

# Operator names, set upright as written.
OPERATOR_NAMES = [
    "Pr", "arccos", "arcsin", "arctan", "arg", "argmax", "argmin", "cos", "cosh", "cot", "coth",
    "csc", "deg", "det", "dim", "exp", "gcd", "hom", "inf", "ker", "lg", "lim", "liminf",
    "limsup", "ln", "log", "max", "min", "sec", "sin", "sinh", "sup", "tan", "tanh",
]


def rows():
    for n in DIRECTIVES:
        yield n, "Directive", "Ord", "0"
    for n, w in SPACES:
        yield n, "Space", "Ord", f"static_cast<std::uint32_t>({w})"
    for n, st in ALPHABETS:
        yield n, "Alphabet", "Ord", f"static_cast<std::uint32_t>(AlphabetStyle::{st})"
    for i, n in enumerate(ACCENTS):
        yield n, "Accent", "Ord", str(i)
    for n, kind, cls in STRUCTURE:
        yield n, kind, cls, "0"
    for cls, entries in SYMBOLS.items():
        for n, cp in entries:
            yield n, "Symbol", cls, f"0x{cp:04X}"
    for n, cp in BIG_OPERATORS:
        yield n, "BigOp", "Op", f"0x{cp:04X}"
    for n in OPERATOR_NAMES:
        yield n, "OpName", "Op", "0"


def main():
    table = sorted(rows(), key=lambda r: r[0].encode())
    names = [r[0] for r in table]
    assert len(names) == len(set(names)), "duplicate command name"
    print("// Generated by tools/gen_math_commands.py; do not edit. Sorted by name (bytes).")
    for name, kind, cls, value in table:
        print(f'{{"{name}", CommandKind::{kind}, AtomClass::{cls}, {value}}},')


if __name__ == "__main__":
    main()
