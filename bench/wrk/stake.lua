-- A new validator stake per request: every address is unique in the run
-- (BENCH_PREFIX tells runs apart), so the registry grows by one validator
-- and one stake record each time.
local common = require "common"

common.stakes(os.getenv("BENCH_PREFIX") or "s")
done = common.done
