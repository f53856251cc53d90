-- A claim by an address that has no rewards: 400 "no rewards available",
-- and the node writes one log line per request.
local common = require "common"

wrk.method = "GET"
wrk.path = "/claim-rewards?address=bench-nobody"

done = common.done
