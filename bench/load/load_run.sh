#!/usr/bin/env bash
# Load run on loopback: echo calls on a live session over TLS keep-alive at 1, 8
# and 64 connections, beside a bare libmicrohttpd TLS server with the same
# daemon flags and options. Console output of the service goes to /dev/null;
# the run is made once with the log file off and once with the log at level 5.
# Usage: bench/load/load_run.sh [seconds per point]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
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
cp $build/VALTHERONQuillmark "$work/"
cp $build/adapters/SampleAdapter.dylib "$work/VALTHERON/VALTHERONCardSignAdapter.dylib"
tools/make-cert.sh "$work" >/dev/null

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
  rm -rf /tmp/VALTHERONQuillmark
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

# One wrk run; prints "requests/s p50 p99".
measure() {
  local url=$1 connections=$2 threads=1
  [ "$connections" -gt 1 ] && threads=2
  wrk -t$threads -c"$connections" -d"${seconds}s" --latency -s bench/load/post.lua "$url" > "$work/wrk.txt"
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1=="50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.txt")
  echo "$rps $p50 $p99"
}

export QUILLMARK_BODY="Parameter=$(b64 '{"FunctionName":"QuillmarkEcho"}')"
$build/bench/bare_tls_server "$work/data.dat" "$work/key.pem" 55722 >/dev/null &
bare_pid=$!
wait_port 55722
declare -A bare
for c in 1 8 64; do bare[$c]=$(measure https://127.0.0.1:55722/ $c); done
kill $bare_pid; bare_pid=""

declare -A off on
start_service off
for c in 1 8 64; do off[$c]=$(measure https://127.0.0.1:54722/ $c); done
stop_service
start_service log
for c in 1 8 64; do on[$c]=$(measure https://127.0.0.1:54722/ $c); done
stop_service

printf '\n%-12s %5s %12s %10s %10s %8s\n' "server" "conns" "requests/s" "p50" "p99" "ratio"
for c in 1 8 64; do
  read -r brps bp50 bp99 <<<"${bare[$c]}"
  printf '%-12s %5s %12s %10s %10s %8s\n' "bare" "$c" "$brps" "$bp50" "$bp99" "1.00"
  for mode in off on; do
    if [ $mode = off ]; then read -r rps p50 p99 <<<"${off[$c]}"; else read -r rps p50 p99 <<<"${on[$c]}"; fi
    ratio=$(python3 -c "print(f'{$rps/$brps:.2f}')")
    printf '%-12s %5s %12s %10s %10s %8s\n' "log-$mode" "$c" "$rps" "$p50" "$p99" "$ratio"
  done
done
