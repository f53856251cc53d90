-- A new validator stake per request with a client-like address ("0x" and
-- 40 hex digits): longer than a string's own buffer, so each copy of it is
-- a heap allocation, and landing anywhere in the node's address order.
-- Every address is unique in the run (BENCH_PREFIX seeds them).
local common = require "common"

local seed = common.seed(os.getenv("BENCH_PREFIX") or "x")
common.stakes(nil, function(n) return common.hexAddress(seed, n) end)
done = common.done
