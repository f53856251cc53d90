-- A browser's cross-origin preflight for a stake.
local common = require "common"

wrk.method = "OPTIONS"
wrk.path = "/stake"
wrk.headers["Origin"] = "http://localhost:3000"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"

done = common.done
