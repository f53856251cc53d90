-- A new validator stake per request with a public-key text for address, as
-- the node's own is: 182 hex digits whose first 54 every such address
-- shares, then digits that land anywhere in the node's address order.
-- Every address is unique in the run (BENCH_PREFIX seeds them).
local common = require "common"

local seed = common.seed(os.getenv("BENCH_PREFIX") or "x")
common.stakes(nil, function(n) return common.keyAddress(seed, n) end)
done = common.done
