#!/usr/bin/env bash
# Load run on loopback: echo calls on a live session over TLS keep-alive at 1, 8
# and 64 connections, beside a bare libmicrohttpd TLS server with the same
# daemon flags and options. Console output of the service goes to /dev/null;
# the service runs once with the log file off and once with the log at level 5.
# Each of the service's six points (1, 8 and 64 connections, log off and on)
# is measured right next to a point of the bare server with as many
# connections (rows bare-off and bare-on), so that each ratio compares two
# measurements a few seconds apart. Several rounds show how much the machine
# moves the figures; the table gives each cell's median and the median of the
# rounds' ratios.
# Usage: bench/load/load_run.sh [seconds per point] [rounds]
# With QUILLMARK_LOAD_BASELINE set to the build folder of another version
# (its VALTHERONQuillmark, bench/bare_tls_server and adapters/SampleAdapter.dylib),
# that version's bare server and service are measured in the same rounds
# (rows base-bare-off, base-off, base-bare-on, base-on), so that a change is
# compared on one run.
# With QUILLMARK_LOAD_CORES=split the servers run on CPU 0 and wrk on the
# other CPUs, so that the load generator never takes CPU time from the server
# it measures; by default all of them share all CPUs.
# Each row also gives how busy the server was: its CPU time over the point's
# wall time, all threads together (100 % is one CPU), and its CPU time per
# request in microseconds, with the ratio of the service's to the bare
# server's CPU time per request beside the throughput ratio.
# It uses the service's fixed ports and /tmp/VALTHERONQuillmark: where other
# runs share the machine, run it in a private network namespace with its
# loopback up and a private /tmp, e.g.
#   unshare -n -m --propagation private sh -c \
#     'ip link set lo up; mount -t tmpfs tmpfs /tmp; bench/load/load_run.sh'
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
server_cpus=()
client_cpus=()
if [ "${QUILLMARK_LOAD_CORES:-shared}" = split ]; then
  cpus=$(nproc)
  if [ "$cpus" -lt 2 ]; then echo "QUILLMARK_LOAD_CORES=split needs two CPUs" >&2; exit 2; fi
  server_cpus=(taskset -c 0)
  client_cpus=(taskset -c "1-$((cpus - 1))")
fi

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
  "${server_cpus[@]}" "$work/VALTHERONQuillmark" >/dev/null 2>&1 &
  service_pid=$!
  wait_port 54722
  local opened
  opened=$(curl -sk https://127.0.0.1:54722/ -H "Origin: https://bench.example" \
    --data "Parameter=$(b64 '{"FunctionName":"QuillmarkEcho","PathID":"A41C7E90D3B2456F8E1A0C9D7B3F6E21","minServerVersion":"1.0.0.0"}')")
  sid=$(python3 -c 'import base64,json,sys; print(base64.b64decode(json.loads(sys.argv[1])["SessionID"]).decode())' "$opened")
  export QUILLMARK_BODY="Parameter=$(b64 "{\"SessionId\":\"$sid\",\"FunctionName\":\"QuillmarkEcho\"}")"
}

stop_service() { kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=""; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One wrk run against the server with process id pid; prints
# "requests/s p50 p99 busy cpu-per-request" (latencies and CPU time per
# request in microseconds, busy in percent).
measure() {
  local url=$1 connections=$2 pid=$3 threads=1 before after started
  [ "$connections" -gt 1 ] && threads=2
  before=$(cpu_ticks "$pid")
  started=$(date +%s%N)
  "${client_cpus[@]}" wrk -t$threads -c"$connections" -d"${seconds}s" --latency -s bench/load/post.lua "$url" > "$work/wrk.txt"
  awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    /Requests\/sec/ { rps = $2 }
    / requests in / { total = $1 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { printf "%s %d %d ", rps, p50, p99 }' "$work/wrk.txt"
  after=$(cpu_ticks "$pid")
  requests=$(awk '/ requests in / { print $1 }' "$work/wrk.txt")
  # Over the wall time wrk took, which includes its connecting.
  echo "$(( (after - before) * 100 * 1000000000 / ($(getconf CLK_TCK) * ($(date +%s%N) - started)) ))" \
    "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="${requests:-0}" \
         'BEGIN { printf "%.1f", (n > 0 ? t * 1000000 / hz / n : 0) }')"
}

results="$work/results.txt"
: > "$results"
bare_body="Parameter=$(b64 '{"FunctionName":"QuillmarkEcho"}')"
for round in $(seq "$rounds"); do
  for version in "${versions[@]}"; do
    prefix=""
    [ "$version" != "$build" ] && prefix="base-"
    cp "$version/VALTHERONQuillmark" "$work/"
    "${server_cpus[@]}" "$version/bench/bare_tls_server" "$work/data.dat" "$work/key.pem" 55722 >/dev/null &
    bare_pid=$!
    wait_port 55722
    for mode in off on; do
      start_service "$([ $mode = on ] && echo log || echo nolog)"
      service_body=$QUILLMARK_BODY
      name="${prefix}$([ -n "$prefix" ] && echo "$mode" || echo "log-$mode")"
      # Each point of the service is measured next to one of the bare server
      # (which waits idle meanwhile), the two in turn first from round to
      # round, so that a drift of the machine's speed moves both sides of a
      # ratio alike.
      pair=(bare service)
      [ $((round % 2)) -eq 0 ] && pair=(service bare)
      for c in 1 8 64; do
        for side in "${pair[@]}"; do
          if [ "$side" = bare ]; then
            export QUILLMARK_BODY=$bare_body
            echo "$round ${prefix}bare-$mode $c $(measure https://127.0.0.1:55722/ $c $bare_pid)" >> "$results"
          else
            export QUILLMARK_BODY=$service_body
            echo "$round $name $c $(measure https://127.0.0.1:54722/ $c $service_pid)" >> "$results"
          fi
        done
      done
      stop_service
    done
    kill $bare_pid; wait $bare_pid 2>/dev/null || true; bare_pid=""
  done
  echo "round $round done ($(uptime | sed 's/.*load average/load average/'))" >&2
done

python3 - "$results" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
cells = {}
for rnd, server, conns, rps, p50, p99, busy, cpu in rows:
    cells.setdefault((server, int(conns)), {})[int(rnd)] = (float(rps), int(p50), int(p99),
                                                           int(busy), float(cpu))
def ms(us):
    return "%.2f ms" % (us / 1000) if us >= 1000 else "%d us" % us
# The bare server's point measured next to each service point.
partner = {"log-off": "bare-off", "log-on": "bare-on", "base-off": "base-bare-off",
           "base-on": "base-bare-on"}
order = ["bare-off", "log-off", "bare-on", "log-on",
         "base-bare-off", "base-off", "base-bare-on", "base-on"]
def ratios(server, conns, field):
    runs, bare = cells[(server, conns)], cells[(partner[server], conns)]
    return {r: runs[r][field] / bare[r][field] if bare[r][field] else float("nan") for r in runs}
print("\nper round: requests/s (ratio to the bare server's point measured next to it)")
for conns in (1, 8, 64):
    for server in order:
        if (server, conns) not in cells:
            continue
        runs = cells[(server, conns)]
        shown = []
        for r in sorted(runs):
            rps = runs[r][0]
            shown.append("%8.0f" % rps if server not in partner
                         else "%8.0f (%.2f)" % (rps, ratios(server, conns, 0)[r]))
        print("%-13s %3d  %s" % (server, conns, "  ".join(shown)))
print("\nmedians over %d round(s); ratio and p99 ratio: medians of the rounds' ratios"
      % len({r[0] for r in rows}))
print("%-13s %5s %12s %10s %10s %8s %10s %6s %9s %9s" % (
    "server", "conns", "requests/s", "p50", "p99", "ratio", "p99 ratio", "busy", "cpu/req",
    "cpu ratio"))
for conns in (1, 8, 64):
    for server in order:
        if (server, conns) not in cells:
            continue
        runs = cells[(server, conns)].values()
        rps = statistics.median(r[0] for r in runs)
        p50 = statistics.median(r[1] for r in runs)
        p99 = statistics.median(r[2] for r in runs)
        busy = statistics.median(r[3] for r in runs)
        cpu = statistics.median(r[4] for r in runs)
        if server in partner:
            ratio = "%8.2f" % statistics.median(ratios(server, conns, 0).values())
            p99ratio = "%10.2f" % statistics.median(ratios(server, conns, 2).values())
            cpuratio = "%9.2f" % statistics.median(ratios(server, conns, 4).values())
        else:
            ratio, p99ratio, cpuratio = "%8s" % "", "%10s" % "", "%9s" % ""
        print("%-13s %5d %12.0f %10s %10s %s %s %5d%% %6.1f us %s" % (
            server, conns, rps, ms(p50), ms(p99), ratio, p99ratio, busy, cpu, cpuratio))
EOF
