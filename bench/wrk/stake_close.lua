-- New validator stakes, each on a connection of its own (Connection: close).
local common = require "common"

common.stakes(os.getenv("BENCH_PREFIX") or "c")
wrk.headers["Connection"] = "close"
done = common.done
