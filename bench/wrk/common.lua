-- Shared by the scenario scripts: the one summary line the runner reads,
-- and an optional stop after BENCH_LIMIT requests (for the memory runs).
local common = {}

local limit = tonumber(os.getenv("BENCH_LIMIT") or "")
local sent = 0

-- Counts one request; stops this wrk thread once the limit is reached.
function common.count()
  sent = sent + 1
  if limit and sent >= limit then
    wrk.thread:stop()
  end
  return sent
end

function common.done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d status_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    latency.max, e.connect, e.read, e.write, e.timeout, e.status))
end

return common
