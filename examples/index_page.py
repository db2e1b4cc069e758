"""The gallery's index page: every figure as PNG, SVG and PDF side by side, with
how long each export took and how large it is. Written by run_gallery.py after
the examples have run, from the timings save_figure.save() recorded; files an
example wrote by other means (animations) are shown with their sizes."""
import html
import os
import pathlib

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; }
.figure { border-top: 1px solid #ccc; padding: 12px 0; }
.figure h2 { font-size: 15px; margin: 0 0 8px; }
.formats { display: flex; gap: 16px; flex-wrap: wrap; align-items: flex-start; }
.format { max-width: 480px; }
.format img { max-width: 480px; max-height: 360px; border: 1px solid #eee; display: block; }
.meta { color: #555; font-size: 12px; }
#status { margin-top: 16px; font-weight: bold; }
"""

# Counts the images that decoded (natural width above zero) once the page has
# loaded, so a broken one is visible at a glance and to the page's test.
SCRIPT = """
window.addEventListener('load', () => {
  const imgs = Array.from(document.images);
  const shown = imgs.filter(i => i.complete && i.naturalWidth > 0).length;
  const status = document.getElementById('status');
  status.textContent = shown + ' of ' + imgs.length + ' images shown';
  status.dataset.shown = shown;
  status.dataset.total = imgs.length;
});
"""


def _size(n):
    return f"{n / 1024:.1f} KiB" if n < 1 << 20 else f"{n / (1 << 20):.2f} MiB"


def _cell(out, path, seconds, nbytes):
    rel = html.escape(os.path.relpath(path, out))
    timing = f"{seconds * 1000:.1f} ms, " if seconds is not None else ""
    label = path.suffix[1:].upper()
    meta = f'<div class="meta">{label}: {timing}{_size(nbytes)}</div>'
    if path.suffix == ".pdf":
        return f'<div class="format"><a href="{rel}">{rel}</a>{meta}</div>'
    return f'<div class="format"><img src="{rel}" alt="{rel}">{meta}</div>'


def write_index(out, written, records):
    """out: the gallery folder; written: every path the examples returned;
    records: (png path, {suffix: (seconds, bytes)}) from save_figure."""
    out = pathlib.Path(out)
    parts = [f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             f"<title>Gallery</title><style>{STYLE}</style><script>{SCRIPT}</script></head><body>",
             "<h1>Gallery</h1>"]
    covered = set()
    for png, formats in records:
        png = pathlib.Path(png)
        cells = []
        for suffix, (seconds, nbytes) in formats.items():
            p = png.with_suffix(suffix)
            covered.add(p.resolve())
            cells.append(_cell(out, p, seconds, nbytes))
        parts.append(f'<div class="figure"><h2>{html.escape(png.stem)}</h2>'
                     f'<div class="formats">{"".join(cells)}</div></div>')
    for p in map(pathlib.Path, written):
        if p.resolve() in covered or not p.exists():
            continue
        covered.add(p.resolve())
        parts.append(f'<div class="figure"><h2>{html.escape(p.name)}</h2>'
                     f'<div class="formats">{_cell(out, p, None, p.stat().st_size)}</div></div>')
    parts.append('<div id="status">loading</div></body></html>\n')
    index = out / "index.html"
    index.write_text("\n".join(parts), encoding="utf-8")
    return index
