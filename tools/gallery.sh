#!/usr/bin/env bash
# The main job: installs what is missing, builds the module and renders every
# example of examples/ into gallery/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/install_deps.sh
python3 -m pip install -q --root-user-action=ignore --disable-pip-version-check --no-build-isolation .
python3 examples/run_gallery.py gallery
