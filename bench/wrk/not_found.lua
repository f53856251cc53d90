-- A path that matches no route: 404 "404 page not found".
local common = require "common"

wrk.method = "GET"
wrk.path = "/missing"

done = common.done
