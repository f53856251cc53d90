-- New validator stakes, each on a connection of its own (Connection: close).
local common = require "common"
local prefix = os.getenv("BENCH_PREFIX") or "c"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"

function request()
  local n = common.count()
  return wrk.format(nil, "/stake", nil,
    '{"address":"' .. prefix .. n .. '","target":"","amount":1000,"stakeType":"validator"}')
end

done = common.done
