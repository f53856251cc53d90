-- Any scenario script (BENCH_BASE, e.g. preflight.lua) with BENCH_PIPELINE
-- requests in each write (16 by default), so that neither server waits for
-- wrk between answers.
local common = require "common"

dofile(os.getenv("BENCH_BASE"))
common.pipeline(tonumber(os.getenv("BENCH_PIPELINE") or "16"))
