#!/usr/bin/env bash
# Sets everything up and starts the service in the foreground:
# installs the packages, builds, lays out an install folder in out/ with the
# executable, a localhost certificate and key, and the sample adapter.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_TESTS=OFF
cmake --build build/run -j"$(nproc)"
mkdir -p out/VALTHERON
install -m 755 build/run/VALTHERONQuillmark out/VALTHERONQuillmark
if [ ! -e out/VALTHERON/VALTHERONCardSignAdapter.dylib ]; then
  install -m 755 build/run/adapters/SampleAdapter.dylib out/VALTHERON/VALTHERONCardSignAdapter.dylib
fi
tools/make-cert.sh out
exec ./out/VALTHERONQuillmark "$@"
