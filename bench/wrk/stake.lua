-- A new validator stake per request: every address is unique in the run
-- (BENCH_PREFIX tells runs apart), so the registry grows by one validator
-- and one stake record each time.
local common = require "common"
local prefix = os.getenv("BENCH_PREFIX") or "s"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function request()
  local n = common.count()
  return wrk.format(nil, "/stake", nil,
    '{"address":"' .. prefix .. n .. '","target":"","amount":1000,"stakeType":"validator"}')
end

done = common.done
