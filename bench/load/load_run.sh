#!/usr/bin/env bash
# Load run on loopback: echo calls on a live session over TLS keep-alive at 1, 8
# and 64 connections, beside a bare libmicrohttpd TLS server with the same
# daemon flags and options. Console output of the service goes to /dev/null;
# the service runs once with the log file off and once with the log at level 5.
# A round measures all nine points back to back; several rounds show how much
# the machine moves the figures, and the table gives each cell's median and
# the ratio of the medians to the bare server's.
# Usage: bench/load/load_run.sh [seconds per point] [rounds]
# With QUILLMARK_LOAD_BASELINE set to the build folder of another version
# (its VALTHERONQuillmark, bench/bare_tls_server and adapters/SampleAdapter.dylib),
# that version's bare server and service are measured in the same rounds
# (rows base-bare, base-off, base-on), so that a change is compared on one run.
# Run it under /work/bin/isolated where other runs share the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
rounds=${2:-1}
build=build/bench
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_BENCH=ON -DQUILLMARK_TESTS=OFF >/dev/null
cmake --build $build -j"$(nproc)" --target VALTHERONQuillmark bare_tls_server quillmark_sample_adapter >/dev/null

work=$(mktemp -d /tmp/quillmark-load-XXXXXX)
service_pid=""; bare_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null || true
  rm -rf "$work" /tmp/VALTHERONQuillmark
}
trap cleanup EXIT
mkdir -p "$work/VALTHERON" "$work/log"
cp $build/adapters/SampleAdapter.dylib "$work/VALTHERON/VALTHERONCardSignAdapter.dylib"
tools/make-cert.sh "$work" >/dev/null
versions=("$build")
[ -n "${QUILLMARK_LOAD_BASELINE:-}" ] && versions+=("$QUILLMARK_LOAD_BASELINE")

wait_port() {
  local rc
  for _ in $(seq 100); do
    rc=0
    curl -sk -o /dev/null "https://127.0.0.1:$1/" -X OPTIONS || rc=$?
    [ $rc -ne 7 ] && return 0  # 7: nothing listens yet
    sleep 0.1
  done
  return 1
}

b64() { python3 -c 'import base64,sys; print(base64.b64encode(sys.argv[1].encode()).decode().replace("+","%2B").replace("/","%2F").replace("=","%3D"))' "$1"; }

start_service() {
  rm -rf /tmp/VALTHERONQuillmark "$work/log"/*
  if [ "$1" = "log" ]; then
    mkdir -m 700 /tmp/VALTHERONQuillmark
    printf '[VALTHERONQuillmark]\nLog File=%s/log/quillmark.log\nLog Level=5\n' "$work" \
      > /tmp/VALTHERONQuillmark/VALTHERONQuillmark.ini
    chmod 600 /tmp/VALTHERONQuillmark/VALTHERONQuillmark.ini
  fi
  "$work/VALTHERONQuillmark" >/dev/null 2>&1 &
  service_pid=$!
  wait_port 54722
  local opened
  opened=$(curl -sk https://127.0.0.1:54722/ -H "Origin: https://bench.example" \
    --data "Parameter=$(b64 '{"FunctionName":"QuillmarkEcho","PathID":"A41C7E90D3B2456F8E1A0C9D7B3F6E21","minServerVersion":"1.0.0.0"}')")
  sid=$(python3 -c 'import base64,json,sys; print(base64.b64decode(json.loads(sys.argv[1])["SessionID"]).decode())' "$opened")
  export QUILLMARK_BODY="Parameter=$(b64 "{\"SessionId\":\"$sid\",\"FunctionName\":\"QuillmarkEcho\"}")"
}

stop_service() { kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=""; }

# One wrk run; prints "requests/s p50 p99" (latencies in microseconds).
measure() {
  local url=$1 connections=$2 threads=1
  [ "$connections" -gt 1 ] && threads=2
  wrk -t$threads -c"$connections" -d"${seconds}s" --latency -s bench/load/post.lua "$url" > "$work/wrk.txt"
  awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { printf "%s %d %d\n", rps, p50, p99 }' "$work/wrk.txt"
}

results="$work/results.txt"
: > "$results"
for round in $(seq "$rounds"); do
  for version in "${versions[@]}"; do
    prefix=""
    [ "$version" != "$build" ] && prefix="base-"
    cp "$version/VALTHERONQuillmark" "$work/"
    export QUILLMARK_BODY="Parameter=$(b64 '{"FunctionName":"QuillmarkEcho"}')"
    "$version/bench/bare_tls_server" "$work/data.dat" "$work/key.pem" 55722 >/dev/null &
    bare_pid=$!
    wait_port 55722
    for c in 1 8 64; do echo "$round ${prefix}bare $c $(measure https://127.0.0.1:55722/ $c)" >> "$results"; done
    kill $bare_pid; wait $bare_pid 2>/dev/null || true; bare_pid=""
    for mode in off on; do
      start_service "$([ $mode = on ] && echo log || echo nolog)"
      for c in 1 8 64; do
        echo "$round ${prefix}$([ -n "$prefix" ] && echo "$mode" || echo "log-$mode") $c $(measure https://127.0.0.1:54722/ $c)" >> "$results"
      done
      stop_service
    done
  done
  echo "round $round done ($(uptime | sed 's/.*load average/load average/'))" >&2
done

python3 - "$results" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
cells = {}
for rnd, server, conns, rps, p50, p99 in rows:
    cells.setdefault((server, int(conns)), []).append((int(rnd), float(rps), int(p50), int(p99)))
def ms(us):
    return "%.2f ms" % (us / 1000) if us >= 1000 else "%d us" % us
print("\nper round: requests/s (ratio to the bare server of the same round)")
def bare_of(server):
    return "base-bare" if server.startswith("base-") else "bare"
order = {"bare": 0, "log-off": 1, "log-on": 2, "base-bare": 3, "base-off": 4, "base-on": 5}
for (server, conns), runs in sorted(cells.items(), key=lambda kv: (kv[0][1], order[kv[0][0]])):
    bare = {r: rps for r, rps, _, _ in cells[(bare_of(server), conns)]}
    print("%-9s %3d  %s" % (server, conns, "  ".join(
        "%8.0f (%.2f)" % (rps, rps / bare[r]) for r, rps, _, _ in runs)))
print("\nmedians over %d round(s)" % len({r[0] for r in rows}))
print("%-9s %5s %12s %10s %10s %8s %10s" % ("server", "conns", "requests/s", "p50", "p99", "ratio", "p99 ratio"))
for conns in (1, 8, 64):
    for server in sorted({s for s, c in cells if c == conns}, key=order.get):
        base = cells[(bare_of(server), conns)]
        brps = statistics.median(r[1] for r in base)
        bp99 = statistics.median(r[3] for r in base)
        runs = cells[(server, conns)]
        rps = statistics.median(r[1] for r in runs)
        p50 = statistics.median(r[2] for r in runs)
        p99 = statistics.median(r[3] for r in runs)
        print("%-9s %5d %12.0f %10s %10s %8.2f %10.2f" % (server, conns, rps, ms(p50), ms(p99),
                                                          rps / brps, p99 / bp99))
EOF
