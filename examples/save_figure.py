"""One gallery figure in every export format: `save(scene, path, dpi)` writes the
PNG at `path` and, beside it under the same name, each document of EXPORTS. The
examples call it instead of writing their PNGs themselves, so a new format
reaches every figure by one entry here. Each export is timed, and RECORDS keeps
(png path, {suffix: (seconds, bytes)}) for the gallery's index page."""
import pathlib
import time

# suffix -> the scene exported in that format, at the example's dpi (which sets
# the resolution of embedded rasters in the vector documents).
EXPORTS = {
    ".pdf": lambda scene, dpi: scene.to_pdf(dpi=dpi),
    ".svg": lambda scene, dpi: scene.to_svg(dpi=dpi),
}


RECORDS = []


def _timed(export):
    start = time.perf_counter()
    data = export()
    return (data.encode() if isinstance(data, str) else data), time.perf_counter() - start


def save(scene, path, dpi):
    path = pathlib.Path(path)
    png, seconds = _timed(lambda: scene.to_png(dpi=dpi))
    path.write_bytes(png)
    formats = {".png": (seconds, len(png))}
    for suffix, export in EXPORTS.items():
        data, seconds = _timed(lambda: export(scene, dpi))
        path.with_suffix(suffix).write_bytes(data)
        formats[suffix] = (seconds, len(data))
    RECORDS.append((path, formats))
    return path
