-- An account read: with a filled registry (BENCH_VALIDATORS) the validators
-- in turn, otherwise the one address BENCH_ACCOUNT, a fixed request.
local common = require "common"

wrk.method = "GET"
if common.validators > 0 then
  request = function()
    return wrk.format(nil, "/account?address=" .. common.validator(common.count()))
  end
else
  wrk.path = "/account?address=" .. (os.getenv("BENCH_ACCOUNT") or "bench-reader")
end
done = common.done
