#!/usr/bin/env bash
# Load on the local HTTP API: the real agent (palvorine) on a temporary home,
# its API on a free loopback port, 50 keep-alive clients of wrk for 30 s on
# the cheap JSON function "about" and on the web GUI's start page "/". In the
# same run and with the same client and settings, two baselines answer a
# file of the size of the "about" reply: the HTTP server kit alone
# (bench/apiload_kitserver.cpp: no router, no sessions) and Python's
# http.server. Everything stays on 127.0.0.1 and stops by itself: each run
# ends after its duration or its request bound, whichever comes first.
#
#   bench/apiload.sh                      build (bench configuration) and run
#
# Environment: KM_BENCH_DIR build folder (default build-bench),
# KM_BENCH_BUILD_JOBS compile jobs (default 4), APILOAD_SECONDS (30),
# APILOAD_CLIENTS (50), APILOAD_THREADS (2), APILOAD_MAX_REQUESTS (bound on
# the requests of one run, default 5000000), APILOAD_NO_BUILD=1 (use the
# programs already built in KM_BENCH_DIR: the smoke run of the test build,
# ctest "bench.apiload"). Run it under taskset to keep it off reserved
# cores; children inherit that.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KM_BENCH_DIR:-$root/build-bench}
seconds=${APILOAD_SECONDS:-30}
clients=${APILOAD_CLIENTS:-50}
threads=${APILOAD_THREADS:-2}
max_requests=${APILOAD_MAX_REQUESTS:-5000000}
python=/usr/bin/python3

if [ -z "${APILOAD_NO_BUILD:-}" ]; then
  "$root/scripts/install-deps"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKM_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target palvorine apiload_kitserver -j"${KM_BENCH_BUILD_JOBS:-4}"
fi
agent_bin=$(find "$build" -name palvorine -type f -perm -u+x | head -n1)
kit_bin=$(find "$build" -name apiload_kitserver -type f -perm -u+x | head -n1)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until the URL answers (any status); fails after 120 s.
wait_for() {
  "$python" - "$1" <<'EOF'
import sys, time, urllib.request, urllib.error
deadline = time.time() + 120
while time.time() < deadline:
    try:
        urllib.request.urlopen(sys.argv[1], timeout=5).read()
        sys.exit(0)
    except urllib.error.HTTPError:
        sys.exit(0)
    except Exception:
        time.sleep(0.2)
sys.exit(1)
EOF
}

# Stops each wrk thread after its share of the request bound.
cat > "$work/bound.lua" <<EOF
local limit = math.ceil($max_requests / $threads)
local count = 0
function response(status, headers, body)
  count = count + 1
  if count >= limit then wrk.thread:stop() end
end
EOF

run_wrk() {
  local name=$1 url=$2
  echo "== $name: $url" >&2
  timeout $((seconds + 60)) wrk -t"$threads" -c"$clients" -d"${seconds}s" --timeout 10s --latency \
    -s "$work/bound.lua" "$url" > "$work/$name.wrk"
  cat "$work/$name.wrk" >&2
}

# The agent.
home="$work/home"
mkdir -p "$home/run" "$home/tmp"
chmod 700 "$home" "$home/run"
agent_port=$(free_port)
HOME="$home" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" \
  "$agent_bin" --kavrimond-home="$home" --http-api-port="$agent_port" > "$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
if ! wait_for "http://127.0.0.1:$agent_port/"; then
  echo "the agent did not answer; its output:" >&2
  tail -n 40 "$work/agent.log" >&2
  exit 1
fi

# The reply of "about" as it stands is the baselines' file.
"$python" - "http://127.0.0.1:$agent_port/api/about" "$work/static/about.json" <<'EOF'
import os, sys, urllib.request, urllib.error
os.makedirs(os.path.dirname(sys.argv[2]), exist_ok=True)
try:
    body = urllib.request.urlopen(sys.argv[1], timeout=10).read()
except urllib.error.HTTPError as error:
    body = error.read()
open(sys.argv[2], "wb").write(body)
EOF

# wrk exits 0 on refused or failed connections: the summary below counts
# them, and a run that answered nothing fails the script.
run_wrk about "http://127.0.0.1:$agent_port/api/about"
run_wrk start "http://127.0.0.1:$agent_port/"
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
kill "$agent_pid"

# The kit alone.
"$kit_bin" "$work/static/about.json" > "$work/kit.out" 2>&1 &
kit_pid=$!
pids+=("$kit_pid")
for _ in $(seq 1 600); do
  grep -q '^PORT ' "$work/kit.out" && break
  sleep 0.1
done
kit_port=$(awk '/^PORT / {print $2}' "$work/kit.out")
run_wrk kit "http://127.0.0.1:$kit_port/about.json"
kill "$kit_pid"

# Python's http.server.
py_port=$(free_port)
"$python" -m http.server --bind 127.0.0.1 --directory "$work/static" "$py_port" > "$work/python.log" 2>&1 &
py_pid=$!
pids+=("$py_pid")
wait_for "http://127.0.0.1:$py_port/about.json"
run_wrk python "http://127.0.0.1:$py_port/about.json"
kill "$py_pid"

"$python" - "$work" "$peak_kib" "$rss_kib" "$(stat -c %s "$work/static/about.json")" <<'EOF'
import re, sys
work, peak, rss, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]

def parse(name):
    text = open(f"{work}/{name}.wrk").read()
    row = {"name": name}
    row["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    row["requests"] = int(re.search(r"(\d+) requests in", text).group(1))
    row["max"] = ms(re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", text).group(1))
    for pct in ("50", "99"):
        row["p" + pct] = ms(re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M).group(1))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    row["connect"], row["read"], row["write"], row["timeout"] = (int(x) for x in errors.groups()) if errors else (0, 0, 0, 0)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    row["non2xx"] = int(non2xx.group(1)) if non2xx else 0
    return row

rows = [parse(n) for n in ("about", "start", "kit", "python")]
print(f"\nfile of the baselines: {size} bytes (the 'about' reply)")
print(f"{'run':8} {'req/s':>10} {'requests':>9} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'refused':>7} {'read':>5} {'write':>5} {'timeout':>7} {'non-2xx':>8}")
for r in rows:
    print(f"{r['name']:8} {r['rps']:10.0f} {r['requests']:9d} {r['p50']:8.2f} {r['p99']:8.2f} {r['max']:8.2f} {r['connect']:7d} {r['read']:5d} {r['write']:5d} {r['timeout']:7d} {r['non2xx']:8d}")
kit = rows[2]
for r in rows[:2]:
    print(f"{r['name']}/kit: req/s {r['rps'] / kit['rps']:.2f}, p99 {r['p99'] / kit['p99']:.2f}")
print(f"agent peak memory (VmHWM): {peak / 1024:.1f} MiB, resident at the end: {rss / 1024:.1f} MiB")
silent = [r["name"] for r in rows if r["requests"] == 0 or r["connect"] > 0]
if silent:
    print("no answers or refused connections: " + ", ".join(silent))
    sys.exit(1)
EOF
