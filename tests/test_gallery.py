"""The gallery's index page, as a reader's browser shows it."""
import re
import shutil
import subprocess

import pytest


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return name
    pytest.skip("no headless Chromium")


class TestIndexPage:
    def test_lists_every_figure_in_every_format(self, gallery_dir):
        page = (gallery_dir / "index.html").read_text()
        pngs = sorted(p.name for p in gallery_dir.glob("*.png"))
        assert pngs
        for name in pngs:
            assert f'src="{name}"' in page, name
        for doc in sorted(gallery_dir.glob("*.svg")):
            assert f'<img src="{doc.name}"' in page, doc.name
        for doc in sorted(gallery_dir.glob("*.pdf")):
            assert f'<a href="{doc.name}">' in page, doc.name
        # Each figure saved through the gallery's save() carries its export time.
        assert re.search(r"PNG: \d+\.\d ms, ", page)

    def test_every_image_loads_in_chromium(self, gallery_dir, tmp_path):
        browser = chromium()
        index = (gallery_dir / "index.html").as_uri()
        args = [browser, "--headless", "--no-sandbox", "--disable-gpu",
                f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=10000"]
        dom = subprocess.run(args + ["--dump-dom", index], capture_output=True, text=True,
                             timeout=180).stdout
        status = re.search(r'id="status" data-shown="(\d+)" data-total="(\d+)"', dom)
        assert status, dom[-2000:]
        shown, total = map(int, status.groups())
        images = len(list(gallery_dir.glob("*.png"))) + len(list(gallery_dir.glob("*.svg"))) + \
            len(list(gallery_dir.glob("*.gif")))
        assert total == images
        assert shown == total
        shot = tmp_path / "index.png"
        subprocess.run(args + ["--window-size=1400,2400", f"--screenshot={shot}", index],
                       capture_output=True, timeout=180)
        assert shot.stat().st_size > 10000
