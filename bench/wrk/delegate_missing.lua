-- A delegation to a validator that does not exist: 400 "validator not found".
-- One fixed request, so wrk sends it without calling Lua per request.
local common = require "common"

wrk.method = "POST"
wrk.path = "/stake"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"address":"bench-delegator","target":"bench-missing","amount":5,"stakeType":"delegator"}'

done = common.done
