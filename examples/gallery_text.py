"""Text specimen: sizes, the four body styles and the math face, a line that
needs fallback faces, metrics drawn as guides (ascent, baseline, descent,
underline, strikeout), and colored text cut by a clipped, translucent group."""
import pathlib

import _trelvik_core as tc
from save_figure import save

INK = (20, 20, 30, 255)
GUIDE = (200, 60, 60, 255)


def _guides(scene, x, y, text, size, font="body"):
    """Baseline, ascent and descent lines plus underline and strikeout bars."""
    w = scene.measure_text(text, size, font=font)
    ascent, descent, _gap = scene.font_vmetrics(size, font=font)
    u_off, u_th, s_off, s_th = scene.text_decorations(size, font=font)
    for dy, color in [(0, GUIDE), (-ascent, (60, 120, 200, 255)), (descent, (60, 160, 90, 255))]:
        scene.add_path([(x - 4, y + dy), (x + w + 4, y + dy)], stroke_color=color,
                       stroke_width=0.4)
    for off, th in [(u_off, u_th), (s_off, s_th)]:
        scene.add_path([(x, y + off - th / 2), (x + w, y + off - th / 2), (x + w, y + off + th / 2),
                        (x, y + off + th / 2)], fill_color=(230, 120, 20, 200), close=True)
    scene.add_text(x, y, text, size, color=INK, font=font)


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    s = tc.Scene(480, 380)
    s.add_path([(0, 0), (480, 0), (480, 380), (0, 380)], fill_color=(255, 255, 255, 255),
               close=True)
    s.add_text(16, 26, f"Body face: {tc.resolved_font_name()}", 14, color=INK, font="bold")

    x = 16
    for size in (6, 8, 10, 12, 16, 20, 28):
        s.add_text(x, 62, "Ag", size, color=INK)
        s.add_text(x, 74, f"{size}", 6, color=(120, 120, 120, 255))
        x += s.measure_text("Ag", size) + 14

    y = 100
    for font in ("body", "body-bold", "body-italic", "body-bolditalic", "math"):
        s.add_text(16, y, f"{font}: Sphinx of black quartz, judge my vow 0123", 11, color=INK,
                   font=font)
        y += 17

    line = "Fallback: \u2200x \u2208 \u211d, x\u00b2 \u2265 0 \u2192 \u222b f \u2260 \u2205"
    s.add_text(16, y + 6, line, 13, color=INK)
    missing = s.missing_glyphs(line + "\u3042")
    s.add_text(16, y + 22, f"no face has: {' '.join(missing) or '-'}", 8,
               color=(120, 120, 120, 255))

    _guides(s, 16, 265, "Metrics guide: Hxgj", 26)

    # Colored text in a translucent group clipped to a rectangle: letters are cut
    # at the clip edges.
    s.add_path([(300, 200), (460, 200), (460, 290), (300, 290)], stroke_color=(0, 0, 0, 120),
               stroke_width=0.5, close=True)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(300, 200, 160, 90), opacity=0.85)
    colors = [(200, 30, 30, 255), (30, 140, 60, 255), (30, 70, 200, 255), (160, 40, 170, 255)]
    for i, color in enumerate(colors):
        s.add_text(285 + 8 * i, 225 + 20 * i, "Clipped colour text", 20, color=color,
                   font="bold" if i % 2 else "body")
    s.end_group()

    s.begin_group(0.9, -0.3, 0.3, 0.9, 330, 350)  # rotated and scaled text
    s.add_text(0, 0, "rotated \u2192 text", 14, color=(90, 90, 90, 255), font="italic")
    s.end_group()

    path = out_dir / "text_specimen.png"
    save(s, path, 200.0)
    return [path]
