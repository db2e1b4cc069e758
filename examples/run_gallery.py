"""Render every examples/gallery_*.py into an output folder.

Each example module defines `render(out_dir)` which writes its files and returns
their paths. Examples run in name order; one failing example fails the run.
Then index.html shows every figure in every format with its export times and
sizes.
"""
import importlib.util
import pathlib
import sys


def main() -> int:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")
    out.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).parent
    written = []
    for path in sorted(here.glob("gallery_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        files = mod.render(out)
        written.extend(files)
        print(f"{path.stem}: {', '.join(str(f) for f in files)}")
    import index_page
    import save_figure

    index = index_page.write_index(out, written, save_figure.RECORDS)
    print(f"{len(written)} files written to {out}; index: {index}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
