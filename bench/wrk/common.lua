-- Shared by the scenario scripts: the one summary line the runner reads,
-- an optional stop after BENCH_LIMIT requests (for the memory runs), the
-- addresses of a registry filled by bench/tools/filled_node, and pipelining.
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
-- unique address, address(n), by default prefix .. n.
function common.stakes(prefix, address)
  address = address or function(n) return prefix .. n end
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  request = function()
    local n = common.count()
    return wrk.format(nil, "/stake", nil,
      '{"address":"' .. address(n) .. '","target":"","amount":1000,"stakeType":"validator"}')
  end
end

local bit = require "bit"

-- 8 hex digits for each of `words` xorshift steps from n xor the seed,
-- after `skipped` steps whose values are left out.
local function xorshiftDigits(seed, n, skipped, words)
  local x = bit.bxor(bit.tobit(n), seed)
  local parts = {}
  for i = 1, skipped + words do
    x = bit.bxor(x, bit.lshift(x, 13))
    x = bit.bxor(x, bit.rshift(x, 17))
    x = bit.bxor(x, bit.lshift(x, 5))
    if i > skipped then
      parts[i - skipped] = bit.tohex(x, 8)
    end
  end
  return table.concat(parts)
end

-- An address as a client's would be: "0x" and 40 hex digits, spread over
-- the whole range, so that consecutive ones land far apart in the node's
-- address order. Unique for each n below 2^32 and a given seed: n xor the
-- seed is one to one, and so is each xorshift step, and the first 8 digits
-- are one step's value.
function common.hexAddress(seed, n)
  return "0x" .. xorshiftDigits(seed, n, 1, 5)
end

-- A public-key text as the node's own address is one: the hex of a P-256
-- key's encoding, whose first 54 digits every key shares, then 128 digits
-- of the point, here 16 xorshift steps from n and the seed (the first 8
-- digits are one step's value, so unique for each n below 2^32).
local keyStart = "3059301306072a8648ce3d020106082a8648ce3d03010703420004"
function common.keyAddress(seed, n)
  return keyStart .. xorshiftDigits(seed, n, 0, 16)
end

-- A seed of 32 bits from a text (a run's BENCH_PREFIX). It starts far from
-- 0 so that no n of a run meets it, which would make the address of zeros.
function common.seed(text)
  local h = bit.tobit(0x9e3779b9)
  for i = 1, #text do
    h = bit.bxor(bit.rol(h, 5), text:byte(i))
  end
  return h
end

-- The filled registry's sizes (bench/tools/filled_node): validators
-- "v0".."v<N-1>" and delegations "d0".."d<D-1>".
common.validators = tonumber(os.getenv("BENCH_VALIDATORS") or "0")
common.delegations = tonumber(os.getenv("BENCH_DELEGATIONS") or "0")

-- The n-th validator of a walk over the filled registry in strides of a
-- prime, so that consecutive requests touch records far apart, as many
-- clients would, instead of one record that stays in the cache.
function common.validator(n)
  return "v" .. (n * 7919) % common.validators
end

-- Makes every write carry `depth` requests: the script's own request()
-- called `depth` times when it has one (each request unique), otherwise
-- the fixed request of wrk.method, wrk.path, wrk.headers and wrk.body
-- repeated, built once. wrk counts the requests of a batch from the first
-- one it builds, and times each batch from its write to its last answer.
function common.pipeline(depth)
  local one = request
  if one then
    request = function()
      local batch = {}
      for i = 1, depth do
        batch[i] = one()
      end
      return table.concat(batch)
    end
  else
    init = function()
      fixedBatch = string.rep(wrk.format(), depth)
    end
    request = function()
      return fixedBatch
    end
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
