// Fuzz target: the request-body reader, as the stake handler calls it.
//
// Properties: DecodeStakeBody never crashes; an accepted amount other than 0
// was written in the body as those digits; decoded texts are valid UTF-8;
// writing the decoded record back as JSON and reading it again gives the
// same record; the unstake reader, whose keys are a subset, accepts the same
// body with the same address and amount.
#include <string>
#include <string_view>

#include "api/body.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"

namespace {

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  base::AppendJsonString(out, name);
  out.push_back(':');
  base::AppendJsonString(out, value);
}

std::string asJson(const api::StakeBody& b) {
  std::string out = "{";
  appendMember(out, "address", b.address);
  out += ",\"amount\":" + std::to_string(b.amount) + ",";
  appendMember(out, "target", b.target);
  out.push_back(',');
  appendMember(out, "stakeType", b.stakeType);
  out.push_back('}');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  auto stake = api::DecodeStakeBody(body);
  if (!stake.ok()) {
    FUZZ_CHECK(!stake.error().message().empty());
    return 0;
  }
  const api::StakeBody& got = stake.value();
  FUZZ_CHECK(got.amount == 0 || body.find(std::to_string(got.amount)) != body.npos);
  FUZZ_CHECK(base::IsValidUtf8(got.address) && base::IsValidUtf8(got.target) &&
             base::IsValidUtf8(got.stakeType));

  auto again = api::DecodeStakeBody(asJson(got));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().address == got.address && again.value().target == got.target &&
             again.value().amount == got.amount && again.value().stakeType == got.stakeType);

  auto unstake = api::DecodeUnstakeBody(body);
  FUZZ_CHECK(unstake.ok());
  FUZZ_CHECK(unstake.value().address == got.address && unstake.value().amount == got.amount);
  return 0;
}
