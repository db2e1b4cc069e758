"""One gallery figure in every export format: `save(scene, path, dpi)` writes the
PNG at `path` and, beside it under the same name, each document of EXPORTS. The
examples call it instead of writing their PNGs themselves, so a new format
reaches every figure by one entry here."""
import pathlib

# suffix -> the scene exported in that format, at the example's dpi (which sets
# the resolution of embedded rasters in the vector documents).
EXPORTS = {
    ".pdf": lambda scene, dpi: scene.to_pdf(dpi=dpi),
}


def save(scene, path, dpi):
    path = pathlib.Path(path)
    path.write_bytes(scene.to_png(dpi=dpi))
    for suffix, export in EXPORTS.items():
        data = export(scene, dpi)
        path.with_suffix(suffix).write_bytes(data.encode() if isinstance(data, str) else data)
    return path
