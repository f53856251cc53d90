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

-- Sets up wrk for new validator stakes: each request counts and carries a
-- unique address, prefix .. n.
function common.stakes(prefix)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  request = function()
    local n = common.count()
    return wrk.format(nil, "/stake", nil,
      '{"address":"' .. prefix .. n .. '","target":"","amount":1000,"stakeType":"validator"}')
  end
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
