"""Math specimen: forty formulas covering every construct of the math typesetter
(scripts, limits, fractions, binomials, radicals, delimiters at five heights,
large operators, accents, every alphabet, colors, matrices and cases, operator
names, text, unknown commands), set once with the "sans" math font set and once
with "stix". Each row is placed from measure_math, with the baseline and the
measured ascent/depth drawn as faint guides; the label's source is shown under it.
"""
import pathlib

import _trelvik_core as tc
from save_figure import save

FORMULAS = [
    r"$x_i^2 + y_{ij}^{n+1} - z^{a^{b}}$",
    r"$e^{-x^2/2}\quad f'(x) = \lim_{h\to 0}\frac{f(x+h)-f(x)}{h}$",
    r"$\sum_{i=1}^{n} i = \frac{n(n+1)}{2}$",
    r"$\displaystyle\sum_{k=0}^{\infty} \frac{x^k}{k!} = e^x$",
    r"$\prod\limits_{p} \frac{1}{1-p^{-s}} = \zeta(s)$",
    r"$\int_0^1 f(x)\,dx \quad \iint_D g \quad \oint_C \vec{F}\cdot d\vec{r}$",
    r"$\displaystyle\int_{-\infty}^{\infty} e^{-x^2}\,dx = \sqrt{\pi}$",
    r"$\int\limits_a^b f \quad \displaystyle\lim_{n\to\infty}\left(1+\frac{1}{n}\right)^n$",
    r"$\frac{a}{b} + \dfrac{1}{1+\frac{1}{x}} - \tfrac{3}{4}$",
    r"$\binom{n}{k} = \frac{n!}{k!\,(n-k)!}$",
    r"$\sqrt{x^2+y^2} \quad \sqrt[3]{a} + \sqrt[n]{\frac{p}{q}}$",
    r"$\left( x \right) \left( \frac{a}{b} \right) \left( \frac{\frac{a}{b}}{c} \right)"
    r" \left[ \begin{matrix} a \\ b \\ c \end{matrix} \right]"
    r" \left\{ \begin{matrix} 1 \\ 2 \\ 3 \\ 4 \\ 5 \end{matrix} \right\}$",
    r"$\left\langle \psi | \phi \right\rangle \quad \left. \frac{df}{dx} \right|_{x=0}$",
    r"$\left\lfloor \frac{n}{2} \right\rfloor + \left\lceil \log_2 n \right\rceil"
    r" \quad \left\Vert v \right\Vert$",
    r"$\bigcup_{i\in I} A_i \cap \bigcap_{j} B_j \quad \bigoplus_{k} V_k \otimes \bigwedge^n E$",
    r"$\displaystyle\bigcup_{i=1}^{n} A_i \quad \coprod_{\alpha} X_\alpha \quad \bigsqcup_j U_j$",
    r"$\hat{x}\ \check{x}\ \tilde{x}\ \acute{x}\ \grave{x}\ \dot{x}\ \ddot{x}\ \breve{x}"
    r"\ \bar{x}\ \vec{x}$",
    r"$\widehat{xyz}\ \widetilde{abc}\ \overline{AB} + \hat{i}$",
    r"$\mathrm{Roman}\ \mathbf{Bold\,09}\ \mathit{Italic}\ \mathbfit{BoldIt}$",
    r"$\mathbb{R\,C\,N\,Z\,Q}\ \mathbb{xy\,1}\ \mathcal{BEFHILMR}\ \mathscr{ego}$",
    r"$\mathfrak{CHIRZ}\ \mathfrak{abc}\ \mathsf{Sans}\ \mathsfbf{SansBold}\ \mathtt{mono09}$",
    r"$\alpha\beta\gamma\delta\epsilon\zeta\eta\theta\iota\kappa\lambda\mu\nu\xi\pi\rho"
    r"\sigma\tau\phi\chi\psi\omega$",
    r"$\Gamma\Delta\Theta\Lambda\Xi\Pi\Sigma\Upsilon\Phi\Psi\Omega\ \vartheta\varphi\varrho$",
    r"$a \le b \ne c \approx d \equiv e \to f \Rightarrow g \mapsto h \subseteq i \in j$",
    r"$a \pm b \times c \div d \cdot e \oplus f \otimes g \cup h \cap i \circ j \ast k$",
    r"$\textcolor{#d03030}{x^2} + \textcolor{#3060d0}{y^2} = \colorbox{#ffe080}{r^2}$",
    r"$\begin{pmatrix} a & b \\ c & d \end{pmatrix}"
    r" \begin{bmatrix} 1 & 0 \\ 0 & 1 \end{bmatrix}"
    r" \begin{Bmatrix} x \\ y \end{Bmatrix}$",
    r"$\det \begin{vmatrix} a & b \\ c & d \end{vmatrix} = ad - bc \quad"
    r" \begin{Vmatrix} u \\ v \end{Vmatrix}$",
    r"$|x| = \begin{cases} x & x \ge 0 \\ -x & x < 0 \end{cases}$",
    r"$\sin^2\theta + \cos^2\theta = 1,\ \log_2 n,\ \operatorname{erf}(x)$",
    r"$\max_{x\in X} f(x) \quad \displaystyle\max_{x\in X} f(x) \quad \gcd(a,b)$",
    r"$\text{if } x > 0 \text{ then } y = \sqrt{x}$",
    r"Area $\pi r^2$ in m$^2$, cost \$5",
    r"$\sfrac{1}{2} + \foo{x} \ne \{x\}$",
    r"$\forall x\, \exists y: \partial_x f,\ \nabla \cdot E,\ \infty,\ \hbar,\ \ell,"
    r"\ \aleph_0,\ \emptyset$",
    r"$\mathbf{F} = m\mathbf{a},\quad E = mc^2,\quad \hbar\omega = h\nu$",
    r"$P(A \mid B) = \frac{P(B \mid A)\,P(A)}{P(B)}$",
    r"$\sigma = \sqrt{\frac{1}{N}\sum_{i=1}^{N}(x_i-\mu)^2}$",
    r"$\nabla\times\vec{B} = \mu_0\vec{J} + \mu_0\varepsilon_0\frac{\partial\vec{E}}{\partial t}$",
    r"$x_{1}, \ldots, x_{n}\quad a\cdots b\quad \vdots\ \ddots\quad \langle u, v\rangle$",
]
assert len(FORMULAS) == 40

INK = (20, 20, 30, 255)
GUIDE = (160, 200, 230, 255)
NOTE = (130, 130, 140, 255)


def sheet(fontset):
    tc.set_mathtext_fontset(fontset)
    size, gap, col_w, margin = 11.0, 9.0, 400.0, 16.0
    probe = tc.Scene(1, 1)
    rows = []
    for f in FORMULAS:
        w, a, d = probe.measure_math(f, size)
        rows.append((f, w, a, d))
    half = len(rows) // 2
    heights = [sum(r[2] + r[3] + gap + 9 for r in rows[c * half:(c + 1) * half]) for c in (0, 1)]
    s = tc.Scene(2 * col_w + 2 * margin, max(heights) + 44)
    s.add_path([(0, 0), (s_w := 2 * col_w + 2 * margin, 0), (s_w, max(heights) + 44),
                (0, max(heights) + 44)], fill_color=(255, 255, 255, 255), close=True)
    s.add_text(margin, 22, f'Math font set "{fontset}"', 14, color=INK, font="bold")
    for c in (0, 1):
        x0 = margin + c * col_w
        y = 40.0
        for i, (f, w, a, d) in enumerate(rows[c * half:(c + 1) * half]):
            n = c * half + i + 1
            y += a
            s.add_path([(x0 + 18, y - a), (x0 + 18 + w, y - a), (x0 + 18 + w, y + d),
                        (x0 + 18, y + d)], stroke_color=GUIDE, stroke_width=0.3, close=True)
            s.add_path([(x0 + 18, y), (x0 + 18 + w, y)], stroke_color=GUIDE, stroke_width=0.3)
            s.add_text(x0, y, f"{n}", 7, color=NOTE)
            s.add_math(x0 + 18, y, f, size, color=INK)
            y += d + 7
            source = f if len(f) < 110 else f[:107] + "..."
            s.add_text(x0 + 18, y, source.replace("$", "\u200a$\u200a"), 4.5, color=NOTE)
            y += gap
    tc.set_mathtext_fontset("sans")
    return s


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    return [save(sheet(fontset), out_dir / f"math_sheet_{fontset}.png", 200.0)
            for fontset in ("sans", "stix")]


if __name__ == "__main__":
    import sys
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")
    out.mkdir(parents=True, exist_ok=True)
    print(render(out))
