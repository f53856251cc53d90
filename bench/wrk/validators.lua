-- The first page of the validator list (the default page size).
local common = require "common"

wrk.method = "GET"
wrk.path = "/validators"

done = common.done
