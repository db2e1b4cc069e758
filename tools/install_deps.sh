#!/usr/bin/env bash
# Installs the system libraries the module links against and the check tools the
# tests call, then the Python test dependencies. Idempotent: a package already
# present is skipped, so the README commands can call it on every run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debs=(
  cmake ninja-build g++ pkg-config
  libagg-dev libharfbuzz-dev libfontconfig-dev zlib1g-dev libtbb-dev
  libgtest-dev googletest
  qpdf poppler-utils librsvg2-bin libxml2-utils fonts-dejavu-core
  mupdf-tools ghostscript
  chromium
)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != "--system-only" ]; then
  python3 -m pip install -q --root-user-action=ignore --disable-pip-version-check -r "$here/requirements-test.txt"
fi
