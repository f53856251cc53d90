-- A withdrawal per request: 1 unit from one of the filled registry's
-- delegations in turn, each of which holds enough to keep succeeding.
local common = require "common"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local n = common.count()
  return wrk.format(nil, "/unstake", nil,
    '{"address":"d' .. n % common.delegations .. '","amount":1}')
end
done = common.done
