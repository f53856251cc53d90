/*
 * Checks the GET reads /status, /account, /validators and /delegations by the exact text of their
 * answers. Each test fills a TestNode directly through its registry and token, then sends the read
 * through api::Route, so target splitting and query decoding are exercised along with the answer
 * itself. stake() does most of the filling and expectJson() compares status, body and headers. The
 * tests that hold a LogCapture keep the writes' messages apart from the reads', because a read is
 * expected to log nothing.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/router.h"
#include "tests/api/request.h"
#include "tests/support/log_capture.h"
#include "token/token.h"

namespace {

namespace http = boost::beast::http;
using api_test::MakeRequest;

// 18446744073709551615, far above 2^53, so an amount that passed through a double on its way to
// the JSON would come out with other digits and fail the text comparison.
constexpr uint64_t top = std::numeric_limits<uint64_t>::max();

// A read's answer: 200, the JSON body and a line feed, the GET route's
// cross-origin headers.
void expectJson(api_test::TestNode& node, std::string_view target, std::string_view json) {
  api::Response r = api::Route(MakeRequest("GET", target), node.state);
  EXPECT_EQ(r.status, http::status::ok) << target;
  EXPECT_EQ(r.body, std::string(json) + "\n") << target;
  EXPECT_EQ(r.Find("Content-Type"), "application/json") << target;
  // Only the plain text error answers carry "nosniff"; BadParametersAre400s checks that side.
  EXPECT_EQ(r.Find("X-Content-Type-Options"), "") << target;
  EXPECT_EQ(r.Find("Access-Control-Allow-Origin"), "*") << target;
  EXPECT_EQ(r.Find("Access-Control-Allow-Methods"), "GET, OPTIONS") << target;
  EXPECT_EQ(r.Find("Access-Control-Allow-Headers"), "Content-Type") << target;
}

// A validator is staked with an empty target, a delegator with the address of a validator staked
// before it. The ASSERT leaves only this helper, so after a failed stake the calling test goes on
// and its later expectations fail as well.
void stake(api_test::TestNode& node, std::string_view address, std::string_view target,
           uint64_t amount, std::string_view type) {
  base::Error err = node.registry.StakeTokens(address, target, amount, type);
  ASSERT_TRUE(err.ok()) << address << ": " << err.message();
}

TEST(ReadRoutesTest, StatusCountsTheRegistryAndTheToken) {
  api_test::TestNode node;
  testing_support::LogCapture log;
  expectJson(node, "/status",
             R"({"Address":"","Token":{"Name":"Quellmire","Symbol":"QMR","Decimals":18},)"
             R"("TotalSupply":0,"TotalStake":0,"Validators":0,"ActiveValidators":0,"Stakes":0,)"
             R"("UnclaimedRewards":0,"LastEpoch":0})");
  // Taken before the writes below, so that only what the first read logged is judged at the end of
  // the test.
  std::vector<std::string> quiet = log.Messages();

  node.state.SetAddress("04ab\"<");
  stake(node, "V", "", 1000, "validator");
  stake(node, "D", "V", 500, "delegator");
  (void)node.registry.DistributeRewards(1, *node.token);  // 67 and 2
  // Rewards are minted when they are distributed, so TotalSupply is already 67 + 2 = 69 with
  // nothing claimed. UnclaimedRewards counts reward records, one for V and one for D, and is not
  // their sum.
  expectJson(
      node, "/status?ignored=1",
      R"({"Address":"04ab\"\u003c","Token":{"Name":"Quellmire","Symbol":"QMR","Decimals":18},)"
      R"("TotalSupply":69,"TotalStake":1500,"Validators":1,"ActiveValidators":1,"Stakes":2,)"
      R"("UnclaimedRewards":2,"LastEpoch":1})");

  // Exact at the top of the range; the stake sum saturates.
  api_test::TestNode full;
  // V1 and V2 hold no tokens: the registry takes a stake without looking at a balance, so the two
  // stakes can add up to twice the top. TotalStake then stays at the top, where a wrapped sum
  // would show 18446744073709551614.
  ASSERT_TRUE(full.token->Mint("rich", top).ok());
  stake(full, "V1", "", top, "validator");
  stake(full, "V2", "", top, "validator");
  expectJson(
      full, "/status",
      R"({"Address":"","Token":{"Name":"Quellmire","Symbol":"QMR","Decimals":18},)"
      R"("TotalSupply":18446744073709551615,"TotalStake":18446744073709551615,)"
      R"("Validators":2,"ActiveValidators":2,"Stakes":2,"UnclaimedRewards":0,"LastEpoch":0})");
  EXPECT_TRUE(quiet.empty());
}

// Two epochs give V 67 + 67 = 134 and its delegator 2 + 2 = 4, each kept as a separate record in
// epoch order. An address the node has never seen is no error: it gets a 200 with a zero balance,
// nulls and an empty list.
TEST(ReadRoutesTest, AccountShowsBalanceRecordsAndPendingRewards) {
  api_test::TestNode node;
  stake(node, "V<&>\"", "", 1000, "validator");
  stake(node, "a b", "V<&>\"", 500, "delegator");
  (void)node.registry.DistributeRewards(1, *node.token);
  (void)node.registry.DistributeRewards(2, *node.token);

  // Begun after the stakes and the distributions, so that it holds only what the reads log.
  testing_support::LogCapture log;
  struct Case {
    std::string_view query, json;
  } cases[] = {
      {"address=V%3C%26%3E%22",
       R"({"Address":"V\u003c\u0026\u003e\"","Balance":134,)"
       R"("Stake":{"Address":"V\u003c\u0026\u003e\"","Amount":1000,"Type":"validator","Target":""},)"
       R"("Validator":{"Address":"V\u003c\u0026\u003e\"","TotalStake":1500,"Delegators":1,)"
       R"("Commission":0.1,"Active":true},)"
       R"("PendingRewards":[{"Address":"V\u003c\u0026\u003e\"","Amount":67,"Epoch":1},)"
       R"({"Address":"V\u003c\u0026\u003e\"","Amount":67,"Epoch":2}],"PendingTotal":134})"},
      {"address=a+b&address=V",  // the first one counts
       R"({"Address":"a b","Balance":4,)"
       R"("Stake":{"Address":"a b","Amount":500,"Type":"delegator","Target":"V\u003c\u0026\u003e\""},)"
       R"("Validator":null,"PendingRewards":[{"Address":"a b","Amount":2,"Epoch":1},)"
       R"({"Address":"a b","Amount":2,"Epoch":2}],"PendingTotal":4})"},
      // Quotes, controls and bytes that are no UTF-8 are escaped as the
      // claim answer escapes them.
      {"address=%22q%0A%01%FF%E2%80%A8",
       R"({"Address":"\"q\n\u0001\ufffd\u2028","Balance":0,"Stake":null,"Validator":null,)"
       R"("PendingRewards":[],"PendingTotal":0})"},
  };
  for (const Case& c : cases) expectJson(node, "/account?" + std::string(c.query), c.json);

  // Claiming removes the pending records and leaves the balance at 4, since the tokens were minted
  // to the account at distribution. Stake and target stay as they were.
  ASSERT_TRUE(node.registry.ClaimRewards("a b").ok());
  // Drops whatever the claim logged; the check at the end is about the reads alone.
  log.entries.clear();
  expectJson(
      node, "/account?address=a%20b",
      R"({"Address":"a b","Balance":4,)"
      R"("Stake":{"Address":"a b","Amount":500,"Type":"delegator","Target":"V\u003c\u0026\u003e\""},)"
      R"("Validator":null,"PendingRewards":[],"PendingTotal":0})");

  // Balance, stake and validator total all at the top of the range, each to be written with its
  // full 20 digits.
  api_test::TestNode full;
  ASSERT_TRUE(full.token->Mint("T", top).ok());
  stake(full, "T", "", top, "validator");
  log.entries.clear();
  expectJson(
      full, "/account?address=T",
      R"({"Address":"T","Balance":18446744073709551615,)"
      R"("Stake":{"Address":"T","Amount":18446744073709551615,"Type":"validator","Target":""},)"
      R"("Validator":{"Address":"T","TotalStake":18446744073709551615,"Delegators":0,)"
      R"("Commission":0.1,"Active":true},"PendingRewards":[],"PendingTotal":0})");
  EXPECT_TRUE(log.Messages().empty());
}

TEST(ReadRoutesTest, ValidatorsPageInAddressOrder) {
  api_test::TestNode node;
  // Staked out of order on purpose: the pages must come sorted by the bytes of the address, and
  // the quote, 0x22, sorts before the letters.
  for (std::string_view a : {"c", "a", "\"q\x01\xff", "b"}) stake(node, a, "", 1000, "validator");
  // A delegator gets no row of its own. It raises b's total to 1007 and its delegator count to 1.
  stake(node, "d", "b", 7, "delegator");
  auto v = [](std::string_view address, uint64_t total, int delegators) {
    return fmt::format(R"({{"Address":{},"TotalStake":{},"Delegators":{},"Commission":0.1,)"
                       R"("Active":true}})",
                       address, total, delegators);
  };
  const std::string q = v(R"("\"q\u0001\ufffd")", 1000, 0), a = v(R"("a")", 1000, 0),
                    b = v(R"("b")", 1007, 1), c = v(R"("c")", 1000, 0);
  // after is exclusive and takes the address itself, percent-encoded, not its JSON form. Next is
  // the last address of the page and is given only when more rows follow: limit=2 from the start
  // gives "a", while after=a&limit=2 fills its page with b and c and still gives null. An empty
  // after starts at the first row, and a repeated limit is ignored even when malformed.
  struct Case {
    std::string_view query;
    std::string json;
  } cases[] = {
      {"", "{\"Validators\":[" + q + "," + a + "," + b + "," + c + "],\"Next\":null}"},
      {"limit=2", "{\"Validators\":[" + q + "," + a + R"(],"Next":"a"})"},
      {"after=a&limit=2&limit=x", "{\"Validators\":[" + b + "," + c + "],\"Next\":null}"},
      {"limit=1&after=%22q%01%FF", "{\"Validators\":[" + a + R"(],"Next":"a"})"},
      {"after=b&limit=1", "{\"Validators\":[" + c + "],\"Next\":null}"},
      {"after=c", R"({"Validators":[],"Next":null})"},
      {"after=&limit=1000",
       "{\"Validators\":[" + q + "," + a + "," + b + "," + c + "],\"Next\":null}"},
  };
  for (const Case& row : cases) {
    expectJson(node, "/validators?" + std::string(row.query), row.json);
  }
}

TEST(ReadRoutesTest, DelegationsPageTheListInTheOrderMade) {
  api_test::TestNode node;
  stake(node, "V\n", "", 1000, "validator");
  // With the validator's own 1000 this brings its total exactly to the top, without saturating.
  stake(node, "d1", "V\n", top - 1000, "delegator");
  const std::string d1 =
      R"({"Address":"d1","Amount":18446744073709550615,"Type":"delegator","Target":"V\n"})";
  // Total counts the whole list and not the page, so it stays 1 when the offset is past the end.
  // The row with the largest offset guards the end of the page: 18446744073709551615 + 1000 wraps
  // to 999 in 64 bits, and the page must still be empty.
  struct Case {
    std::string_view query;
    std::string json;
  } cases[] = {
      {"validator=V%0A", R"({"Validator":"V\n","Delegations":[)" + d1 + R"(],"Total":1})"},
      {"validator=V%0A&offset=1", R"({"Validator":"V\n","Delegations":[],"Total":1})"},
      {"validator=V%0A&offset=18446744073709551615&limit=1000",
       R"({"Validator":"V\n","Delegations":[],"Total":1})"},
      {"limit=1&offset=0&validator=V%0A&validator=x",
       R"({"Validator":"V\n","Delegations":[)" + d1 + R"(],"Total":1})"},
  };
  for (const Case& c : cases) expectJson(node, "/delegations?" + std::string(c.query), c.json);
}

// Rows are written into room counted ahead from their texts: texts that
// take six bytes a byte and counts at their widest fill it exactly as the
// escaping and the counts say.
TEST(ReadRoutesTest, RowsOfTheWidestTextsAndCountsAreWrittenWhole) {
  api_test::TestNode node;
  auto escaped = [](char control, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += fmt::format("\\u{:04x}", control);
    return text;
  };
  // Each byte of these texts takes the longest escape: 40, 50 and 30 bytes become 240, 300 and
  // 180. The type is an arbitrary text here, and the registry keeps it as given.
  const std::string v(40, '\x01'), d(50, '\x1f'), type(30, '\x02');
  stake(node, v, "", 1000, "validator");
  // Makes both numbers 20 digits wide, the most a uint64_t can have: the delegation's amount and
  // the validator's total, which is exactly the top.
  stake(node, d, v, top - 1000, type);
  expectJson(node, "/validators",
             R"({"Validators":[{"Address":")" + escaped('\x01', 40) +
                 R"(","TotalStake":18446744073709551615,"Delegators":1,"Commission":0.1,)"
                 R"("Active":true}],"Next":null})");
  std::string query = "/delegations?validator=";
  for (int i = 0; i < 40; ++i) query += "%01";
  expectJson(node, query,
             R"({"Validator":")" + escaped('\x01', 40) + R"(","Delegations":[{"Address":")" +
                 escaped('\x1f', 50) + R"(","Amount":18446744073709550615,"Type":")" +
                 escaped('\x02', 30) + R"(","Target":")" + escaped('\x01', 40) +
                 R"("}],"Total":1})");
}

// The room made for a page follows its rows' own addresses: a long address
// first on the page does not make every row take its length. (Each row is
// written into room for its address escaped at six bytes a byte, so the
// longest address sets the least the page takes.)
TEST(ReadRoutesTest, APageTakesRoomForWhatItHolds) {
  api_test::TestNode node;
  // '!' sorts before 'v', so the long address is the first row of the page.
  stake(node, "!" + std::string(100'000, 'x'), "", 1000, "validator");
  for (int i = 0; i < 999; ++i) stake(node, "v" + std::to_string(i), "", 1000, "validator");
  const api::Response r = api::Route(MakeRequest("GET", "/validators?limit=1000"), node.state);
  ASSERT_EQ(r.status, http::status::ok);
  // The body is roughly 180 KB, half of it the long address. Room for that address at six bytes a
  // byte is about 600 KB and fits under eight times the size; the same room for each of the 1000
  // rows would be about 600 MB.
  EXPECT_LT(r.body.capacity(), 8 * r.body.size());
}

// Numbers must be plain digits in range. 18446744073709551621 is 2^64 + 5 and would pass as a
// limit of 5 if it wrapped, and an offset of 2^64 would pass as 0. A '+' in a query is a blank, so
// "+5" fails like "5%20". Offset and limit are checked before the validator is looked up, which is
// why "nobody" with a bad offset answers "invalid offset".
TEST(ReadRoutesTest, BadParametersAre400s) {
  api_test::TestNode node;
  stake(node, "V", "", 1000, "validator");
  struct Case {
    std::string_view target, message;
  } cases[] = {
      {"/account", "Address is required"},
      {"/account?address=", "Address is required"},
      {"/account?address=&address=V", "Address is required"},
      {"/account?address=V;x", "Address is required"},
      {"/validators?limit=0", "invalid limit"},
      {"/validators?limit=1001", "invalid limit"},
      {"/validators?limit=", "invalid limit"},
      {"/validators?limit=-1", "invalid limit"},
      {"/validators?limit=+5", "invalid limit"},
      {"/validators?limit=5%20", "invalid limit"},
      {"/validators?limit=18446744073709551621", "invalid limit"},
      {"/validators?limit=1e2", "invalid limit"},
      {"/delegations?validator=nobody", "validator not found"},
      {"/delegations", "validator not found"},
      {"/delegations?validator=v", "validator not found"},
      {"/delegations?validator=V&offset=-1", "invalid offset"},
      {"/delegations?validator=V&offset=", "invalid offset"},
      {"/delegations?validator=V&offset=18446744073709551616", "invalid offset"},
      {"/delegations?validator=nobody&offset=x", "invalid offset"},
      {"/delegations?validator=V&limit=0", "invalid limit"},
      {"/delegations?validator=nobody&limit=2000", "invalid limit"},
  };
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    api::Response r = api::Route(MakeRequest("GET", c.target), node.state);
    EXPECT_EQ(r.status, http::status::bad_request) << c.target;
    EXPECT_EQ(r.body, std::string(c.message) + "\n") << c.target;
    EXPECT_EQ(r.Find("Content-Type"), "text/plain; charset=utf-8") << c.target;
    // Error answers are plain text that can be shown in a browser, so they carry the header the
    // JSON answers leave out.
    EXPECT_EQ(r.Find("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.Find("Access-Control-Allow-Methods"), "GET, OPTIONS") << c.target;
  }
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
