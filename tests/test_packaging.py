"""What a user without a compiler gets: the repaired wheel installed into a fresh
virtual environment, and the type stubs installed beside the module.

The wheel tests build the wheel themselves (tools/wheel.sh, a few minutes) and are
marked `wheel`; `-m "not wheel"` leaves them out of a quick local run."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import _trelvik_core as tc

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Runs inside the fresh environment with an empty LD_LIBRARY_PATH: draws and
# exports text, then reports which files the process mapped for the libraries
# the wheel must bring along, and the face the body text resolved to.
SMOKE = textwrap.dedent(
    """
    import json, sys
    import _trelvik_core as tc
    if len(sys.argv) > 1:
        tc.set_sans_serif([sys.argv[1]])
    s = tc.Scene(120, 40)
    s.add_text(5, 25, "Wheel smoke 123", 12.0)
    png = s.to_png(dpi=100)
    assert png[:8] == b"\\x89PNG\\r\\n\\x1a\\n"
    libs = {}
    for line in open("/proc/self/maps"):
        parts = line.split()
        path = parts[-1] if len(parts) >= 6 else ""
        for name in ("libharfbuzz", "libfontconfig", "libtbb", "libfreetype"):
            if "/" + name in path:
                libs.setdefault(name, set()).add(path)
    print(json.dumps({"libs": {k: sorted(v) for k, v in libs.items()},
                      "font": tc.resolved_font_name(), "module": tc.__file__}))
    """
)


@pytest.fixture(scope="module")
def wheel_env(tmp_path_factory):
    if shutil.which("auditwheel") is None and subprocess.run(
        [sys.executable, "-m", "pip", "--version"], capture_output=True
    ).returncode != 0:
        pytest.skip("pip is not available")
    out = subprocess.run(["bash", str(ROOT / "tools/wheel.sh")], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr[-4000:]
    wheel = pathlib.Path(out.stdout.strip().splitlines()[-1])
    if not wheel.is_absolute():
        wheel = ROOT / wheel
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    py = venv / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(wheel)],
                   check=True)
    return wheel, py


def run_smoke(py, tmp_path, *args, env_extra=None):
    script = tmp_path / "smoke.py"
    script.write_text(SMOKE)
    # No compiler, no -dev packages and no library path: the module must find
    # every library it needs inside the wheel. It runs from an empty folder so
    # the repository's own build cannot be imported instead.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["LD_LIBRARY_PATH"] = ""
    env["PATH"] = str(py.parent) + ":/usr/bin:/bin"
    env.update(env_extra or {})
    out = subprocess.run([str(py), str(script), *args], capture_output=True, text=True, env=env,
                         cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    import json

    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.wheel
class TestWheel:
    def test_installs_and_loads_only_bundled_libraries(self, wheel_env, tmp_path):
        wheel, py = wheel_env
        assert "manylinux" in wheel.name
        info = run_smoke(py, tmp_path)
        site = str(pathlib.Path(info["module"]).parent)
        assert site.startswith(str(py.parent.parent)), info["module"]
        for name in ("libharfbuzz", "libfontconfig", "libtbb"):
            paths = info["libs"].get(name)
            assert paths, f"{name} not loaded at all"
            for p in paths:
                assert p.startswith(site + "/trelvik_core.libs/"), (name, p)

    def test_finds_host_fonts_and_falls_back_to_embedded(self, wheel_env, tmp_path):
        _, py = wheel_env
        # The host's fontconfig configuration is read by the bundled fontconfig:
        # DejaVu Sans (installed by tools/install_deps.sh) is found by name.
        host = run_smoke(py, tmp_path, "DejaVu Sans")
        assert host["font"] == "DejaVu Sans"
        # With an empty configuration no host face exists, and the embedded face
        # ends the search.
        empty = tmp_path / "empty-fonts.conf"
        empty.write_text('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n'
                         "<fontconfig></fontconfig>\n")
        cache = tmp_path / "cache"
        fallback = run_smoke(py, tmp_path, "DejaVu Sans",
                             env_extra={"FONTCONFIG_FILE": str(empty),
                                        "XDG_CACHE_HOME": str(cache)})
        assert fallback["font"] == "Liberation Sans"


class TestStubs:
    def test_stubtest_passes(self, tmp_path):
        pytest.importorskip("mypy")
        here = pathlib.Path(tc.__file__).parent
        stub = here / "_trelvik_core.pyi"
        assert stub.is_file(), "stub not installed beside the module"
        # mypy reads the stub from the working folder; run from a copy so that
        # nothing else in the module's folder (site-packages) is taken for one.
        shutil.copy(stub, tmp_path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here)] + [p for p in sys.path if p]))
        out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_trelvik_core"],
                             capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)
        assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-2000:]
