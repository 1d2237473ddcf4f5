#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage from a copy of the
# tracked sources, so the working tree gets no build files:
#   scripts/build-deb.sh [OUTPUT_FOLDER]   (default build/deb)
# The .deb and its .buildinfo/.changes end up in OUTPUT_FOLDER.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build/deb}" && cd "${1:-build/deb}" && pwd)
source_copy="$out/quillmark"
rm -rf "$source_copy"
mkdir -p "$source_copy"
# The tracked and new files as they are in the working tree, edits included.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$source_copy"
if command -v ccache >/dev/null; then
  # CMake takes its compiler launcher from these when dh configures.
  export CCACHE_BASEDIR="$source_copy" CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cd "$source_copy"
dpkg-buildpackage -us -uc -b -j"$(nproc)"
rm -rf "$source_copy"
ls "$out"/quillmark_*.deb
