#!/usr/bin/env bash
# Sets everything up and starts the service in the foreground:
# installs the packages, builds, lays out an install folder in out/ with the
# executable, a localhost certificate and key, the card signing adapter and the
# sample adapter.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_TESTS=OFF
cmake --build build/run -j"$(nproc)"
mkdir -p out/VALTHERON
install -m 755 build/run/VALTHERONQuillmark out/VALTHERONQuillmark
# The card signing adapter is always the one just built (an older out/ held the
# sample under its name); an adapter placed under the second name is kept.
install -m 755 build/run/adapters/CardSignAdapter.dylib out/VALTHERON/VALTHERONCardSignAdapter.dylib
if [ ! -e out/VALTHERON/VALTHERONChipPayAdapter.dylib ]; then
  install -m 755 build/run/adapters/SampleAdapter.dylib out/VALTHERON/VALTHERONChipPayAdapter.dylib
fi
tools/make-cert.sh out
exec ./out/VALTHERONQuillmark "$@"
