#!/usr/bin/env bash
# Soak run: the service from a temporary install folder (the sample adapter
# under the first path-table name), 64 keep-alive connections over its six
# listeners for a while (soak_client.py: every answer checked, session opens
# and releases, value-store writes and reads, a main-thread call a second),
# then its memory and descriptor figures. With "log" the log file is on at
# level 5 for the run. Exit status 1 when the soak failed.
# Usage: bench/soak/soak_run.sh [seconds] [log]
# It uses the service's fixed ports and /tmp/VALTHERONQuillmark, so run it in
# a private network namespace with its loopback up and a private /tmp, e.g.
#   unshare -n -m --propagation private sh -c \
#     'ip link set lo up; mount -t tmpfs tmpfs /tmp; bench/soak/soak_run.sh'
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
log=${2:-}
build=build/bench
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BENCH=ON -DQUILLMARK_TESTS=OFF >/dev/null
cmake --build $build -j"$(nproc)" --target VALTHERONQuillmark quillmark_sample_adapter >/dev/null

work=$(mktemp -d /tmp/quillmark-soak-XXXXXX)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work" /tmp/VALTHERONQuillmark
}
trap cleanup EXIT
mkdir -p "$work/VALTHERON" "$work/log"
cp $build/VALTHERONQuillmark "$work/"
cp $build/adapters/SampleAdapter.dylib "$work/VALTHERON/VALTHERONCardSignAdapter.dylib"
tools/make-cert.sh "$work" >/dev/null
rm -rf /tmp/VALTHERONQuillmark
if [ "$log" = "log" ]; then
  mkdir -m 700 /tmp/VALTHERONQuillmark
  printf '[VALTHERONQuillmark]\nLog File=%s/log/quillmark.log\nLog Level=5\nLog MaxSize=10485760\n' "$work" \
    > /tmp/VALTHERONQuillmark/VALTHERONQuillmark.ini
  chmod 600 /tmp/VALTHERONQuillmark/VALTHERONQuillmark.ini
fi
"$work/VALTHERONQuillmark" > "$work/console.txt" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q "initialization: " "$work/console.txt" 2>/dev/null && break
  sleep 0.1
done
status=0
python3 bench/soak/soak_client.py "$service_pid" "$work/data.dat" "$seconds" || status=$?
echo "  console lines            $(wc -l < "$work/console.txt")"
if [ "$log" = "log" ]; then
  echo "  log files                $(ls "$work/log" | wc -l), $(cat "$work"/log/* | wc -l) lines"
fi
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=""
exit $status
