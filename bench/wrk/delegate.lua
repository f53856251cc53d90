-- A new delegation per request to an existing validator of the filled
-- registry: a unique delegator address (BENCH_PREFIX .. n), the target
-- walking the validators, so the registry grows by one stake record and one
-- delegation copy on the target each time.
local common = require "common"

local prefix = os.getenv("BENCH_PREFIX") or "g"
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local n = common.count()
  return wrk.format(nil, "/stake", nil,
    '{"address":"' .. prefix .. n .. '","target":"' .. common.validator(n) ..
    '","amount":5,"stakeType":"delegator"}')
end
done = common.done
