#!/usr/bin/env bash
# Card signing latency (sign_latency.py): builds the service and the card
# signing adapter in build/bench and prints the table (Debian's python3, for
# its python3-pykcs11). It uses the service's
# fixed ports and /tmp/VALTHERONQuillmark, so run it where no other service
# runs (for example in a private network and mount namespace).
# Usage: bench/sign_latency/sign_latency_run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUILLMARK_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target VALTHERONQuillmark quillmark_cardsign_adapter >/dev/null
QUILLMARK_BUILD_DIR=$(cd "$build" && pwd) QUILLMARK_SOURCE_DIR=$(pwd) \
  /usr/bin/python3 bench/sign_latency/sign_latency.py "$@"
