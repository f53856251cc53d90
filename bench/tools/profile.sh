#!/usr/bin/env bash
# Profiles a filled node under load: where its CPU goes with a registry of
# a given size.
#
#   bench/tools/profile.sh VALIDATORS WRK_SCRIPT [OUT_PREFIX]
#   e.g. bench/tools/profile.sh 10000000 unstake.lua /tmp/unstake-10m
#
# Starts build/bench/filled_node VALIDATORS on CPU 0, runs bench/wrk/WRK_SCRIPT
# (wrk -t1 -c64, 5 s) on CPU 1 and meanwhile records 4 s of the node with
# `perf record -e cpu-clock -g` and its software counters (task clock, page
# faults, context switches) with `perf stat`; prints the counters and the
# top of the profile. The run ends before the node's reward distribution.
# Takes the port lock itself (never wrap it in flock).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/port-lock.sh
port_lock_open
flock 9
size=$1
script=$2
out=${3:-/tmp/profile-$size-${script%.lua}}

taskset -c 0 build/bench/filled_node "$size" >"$out.fill" 2>"$out.log" 9<&- &
node=$!
trap 'kill -9 $node 2>/dev/null || true' EXIT
until curl -s -o /dev/null http://127.0.0.1:8080/; do
  kill -0 $node
  sleep 0.1
done
head -1 "$out.fill"
(cd bench/wrk && BENCH_PREFIX=prof BENCH_VALIDATORS=$size BENCH_DELEGATIONS=$((size / 10)) \
  taskset -c 1 wrk -t1 -c64 -d5s -s "$script" http://127.0.0.1:8080 >"$out.wrk") &
load=$!
sleep 0.5
perf stat -e task-clock,page-faults,context-switches -p $node -o "$out.stat" -- sleep 4 &
perf record -q -F 1999 -e cpu-clock -g -p $node -o "$out.data" -- sleep 4 2>/dev/null
wait $load
grep -E "requests in|Requests/sec" "$out.wrk"
grep -E "task-clock|page-faults|context-switches" "$out.stat"
perf report -i "$out.data" --no-children --percent-limit 1 --stdio -g none 2>/dev/null |
  grep -v '^#' | grep -v '^$' | cut -c1-200 | head -25
