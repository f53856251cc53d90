// What a connection holds for its requests and what the server holds across
// connections: storage grown for a large request is given back after its
// answer, request bytes are reserved from a shared budget and a request that
// would pass it is refused, and the connection limit and accept failures are
// logged once each way.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/connection.h"
#include "api/server_load.h"
#include "tests/api/wire.h"
#include "tests/support/log_capture.h"

namespace api::wire {
namespace {

// What a connection holds for its requests between them, at most: a first
// read's input buffer and the kept texts.
constexpr size_t idleHeldBytes = firstReadBytes + 3 * keptRequestTextBytes;

// A connection like Echo's, reserving from `load`.
struct Budgeted {
  explicit Budgeted(ServerLoad& load)
      : conn(
            [](const Request& request) {
              Response response{http::status::ok};
              response.body = std::to_string(request.body.size());
              return response;
            },
            &load) {}
  std::string Drain() {
    std::string out(conn.Output());
    conn.Consume(out.size());
    return out;
  }
  Connection conn;
};

std::string postHead(size_t bodyBytes) {
  return "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
}

TEST(ConnectionTest, StorageGrownForARequestIsGivenBackAfterItsAnswer) {
  const std::string large[] = {
      post("/s", std::string(maxBodyBytes - 1, 'b')),                      // body just under 1 MiB
      get("/" + std::string(32 * 1024, 't')),                              // long target
      get("/", "X-Fill: " + std::string(60 * 1024, 'f') + "\r\n"),         // long header block
      "POST /s HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"  // chunked body
      "40000\r\n" +
          std::string(0x40000, 'c') + "\r\n0\r\n\r\n",
  };
  for (const std::string& bytes : large) {
    SCOPED_TRACE(bytes.substr(0, 40));
    Echo echo;
    ASSERT_EQ(splitAnswers(echo.Exchange(bytes)).size(), 1u);
    EXPECT_LE(echo.conn.RequestBytesHeld(), idleHeldBytes);
    // Still served as before.
    ASSERT_EQ(splitAnswers(echo.Exchange(get("/next"))).size(), 1u);
    EXPECT_EQ(echo.seen.back().target, "/next");
  }
  // Also when the last requests of a pipelined burst waited behind answers
  // past the high-water mark, and are answered once those were sent.
  Connection burst([](const Request&) {
    Response response{http::status::ok};
    response.body.assign(outputHighWater / 4, 'a');
    return response;
  });
  std::string requests;
  for (int i = 0; i < 8; ++i) requests += get("/", "X-Fill: " + std::string(1800, 'f') + "\r\n");
  ASSERT_EQ(burst.Feed(requests), requests.size());
  size_t answered = 0;
  while (!burst.Output().empty()) {
    answered += splitAnswers(std::string(burst.Output())).size();
    burst.Consume(burst.Output().size());
  }
  EXPECT_EQ(answered, 8u);
  EXPECT_LE(burst.RequestBytesHeld(), idleHeldBytes);

  // A refused request gives its storage back too: a chunked body refused
  // once it passes 1 MiB.
  Echo refused;
  const std::string chunk = "90000\r\n" + std::string(0x90000, 'c') + "\r\n";
  refused.conn.Feed("POST /s HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
                    chunk);
  EXPECT_EQ(refused.Drain().find("HTTP/1.1 413 "), 0u);
  EXPECT_LE(refused.conn.RequestBytesHeld(), idleHeldBytes);

  // Small requests keep their storage from one to the next: after the
  // first, the connection holds the same again, no more than when idle.
  Echo small;
  const std::string request = post("/stake", R"({"address":"a","amount":5})");
  small.Exchange(request);
  const size_t held = small.conn.RequestBytesHeld();
  for (int i = 0; i < 3; ++i) small.Exchange(request);
  EXPECT_EQ(small.conn.RequestBytesHeld(), held);
  EXPECT_LE(held, idleHeldBytes);
}

// Answers waiting across connections: beyond what a connection holds
// without counting, they draw on the answer budget; a read whose answer
// would pass it gets 503 and a close instead, a write's answer is sent
// whatever the budget, and the budget comes back as the answers are sent.
TEST(ConnectionTest, ReadAnswersThatWouldPassTheAnswerBudgetAreRefusedWithServerBusy) {
  constexpr size_t budget = 1024 * 1024;  // room for one large answer, not two
  ServerLoad load(10, requestBudgetBytes, budget);
  const auto answering = [&load](bool read, size_t bytes) {
    return std::make_unique<Connection>(
        [read, bytes](const Request&) {
          Response response{http::status::ok};
          response.body.assign(bytes, 'a');
          response.changedNothing = read;
          return response;
        },
        &load);
  };
  const auto firstAnswer = [](Connection& c) {
    auto answers = splitAnswers(std::string(c.Output()));
    return answers.empty() ? Answer{} : answers[0];
  };
  // Answers up to the unbudgeted part count nothing.
  auto small = answering(true, unbudgetedAnswerBytes - 1024);
  small->Feed(get("/"));
  EXPECT_EQ(firstAnswer(*small).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(load.AnswerBytes(), 0u);

  auto first = answering(true, 600 * 1024);
  first->Feed(get("/"));
  EXPECT_EQ(firstAnswer(*first).body.size(), 600u * 1024);
  EXPECT_GE(first->AnswerBytesReserved(), first->Output().size());
  EXPECT_EQ(load.AnswerBytes(), first->AnswerBytesReserved());

  auto second = answering(true, 600 * 1024);
  std::array<uint64_t, refusalKinds> counted = refusalCounts();
  ++counted[size_t(Refusal::serverBusy)];
  second->Feed(get("/"));
  EXPECT_EQ(refusalCounts(), counted);
  const Answer refused = firstAnswer(*second);
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.body, "server busy");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(second->Closing());
  EXPECT_EQ(second->AnswerBytesReserved(), 0u);

  auto write = answering(false, 600 * 1024);
  write->Feed(get("/"));
  EXPECT_EQ(firstAnswer(*write).body.size(), 600u * 1024);
  EXPECT_GT(load.AnswerBytes(), budget);

  // Sent, the answers give the budget back, and a large read fits again.
  first->Consume(first->Output().size() / 2);
  EXPECT_EQ(load.AnswerBytes(), first->AnswerBytesReserved() + write->AnswerBytesReserved());
  first->Consume(first->Output().size());
  write.reset();  // a connection that goes gives back what it held
  EXPECT_EQ(load.AnswerBytes(), 0u);
  auto third = answering(true, 600 * 1024);
  third->Feed(get("/"));
  EXPECT_EQ(firstAnswer(*third).statusLine, "HTTP/1.1 200 OK");
}

// A client that takes its pipelined answers a little at a time, as one that
// reads a little slower than the server writes does: the connection holds
// what waits to be sent, never all it sent since its output last ran empty,
// so the budget it draws on stays that of one connection's waiting answers.
TEST(ConnectionTest, AnswersSentAreNotHeldWhileMoreAreAdded) {
  ServerLoad load(10, requestBudgetBytes, answerBudgetBytes);
  Connection c(
      [](const Request&) {
        Response response{http::status::ok};
        response.body.assign(10 * 1024, 'a');
        response.changedNothing = true;
        return response;
      },
      &load);
  std::string pipelined;
  for (int i = 0; i < 500; ++i) pipelined += get("/");
  size_t fed = 0;
  size_t answered = 0;
  size_t mostReserved = 0;
  while (fed < pipelined.size() || !c.Output().empty()) {
    fed += c.Feed(std::string_view(pipelined).substr(fed));
    const size_t taken = std::min<size_t>(c.Output().size(), 4096);
    answered += taken;
    c.Consume(taken);
    mostReserved = std::max(mostReserved, c.AnswerBytesReserved());
    ASSERT_FALSE(c.Closing());
  }
  EXPECT_GT(answered, 500u * 10 * 1024);
  EXPECT_LE(mostReserved, unbudgetedAnswerBytes + 2 * budgetChunkBytes);
  EXPECT_EQ(load.AnswerBytes(), 0u);
}

TEST(ConnectionTest, RequestsThatWouldPassTheBudgetAreRefusedWithServerBusy) {
  constexpr size_t budget = 1536 * 1024;  // room for one whole body, not two
  ServerLoad load(10, budget);
  Budgeted first(load);
  Budgeted second(load);
  // Small requests draw nothing from the budget, nor does a browser's.
  first.conn.Feed(post("/s", "{}"));
  EXPECT_EQ(first.Drain().find("HTTP/1.1 200 OK"), 0u);
  first.conn.Feed(get("/s", "User-Agent: " + std::string(8 * 1024, 'u') + "\r\n"));
  EXPECT_EQ(first.Drain().find("HTTP/1.1 200 OK"), 0u);
  EXPECT_EQ(load.RequestBytes(), 0u);

  // The first connection takes most of the budget with a body in progress:
  // its reservation covers what it holds, in whole chunks.
  first.conn.Feed(postHead(maxBodyBytes) + std::string(900 * 1024, 'b'));
  EXPECT_GE(first.conn.RequestBytesReserved() + unbudgetedRequestBytes,
            first.conn.RequestBytesHeld());
  EXPECT_EQ(first.conn.RequestBytesReserved() % budgetChunkBytes, 0u);
  EXPECT_EQ(load.RequestBytes(), first.conn.RequestBytesReserved());

  // The second one's body would pass the budget: 503, and it closes.
  std::array<uint64_t, refusalKinds> counted = refusalCounts();
  ++counted[size_t(Refusal::serverBusy)];
  second.conn.Feed(postHead(maxBodyBytes) + std::string(900 * 1024, 'b'));
  EXPECT_EQ(refusalCounts(), counted);
  auto refused = splitAnswers(second.Drain());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused[0].body, "server busy");
  EXPECT_EQ(refused[0].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused[0].Header("Connection"), "close");
  EXPECT_TRUE(second.conn.Closing());
  EXPECT_EQ(second.conn.RequestBytesReserved(), 0u);
  EXPECT_EQ(load.RequestBytes(), first.conn.RequestBytesReserved());

  // The first request completes as under no budget, and its answer gives
  // the budget back.
  first.conn.Feed(std::string(maxBodyBytes - 900 * 1024, 'b'));
  auto answers = splitAnswers(first.Drain());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, std::to_string(maxBodyBytes));
  EXPECT_EQ(load.RequestBytes(), 0u);

  // So does the answer of a request that closes the connection, at once:
  // the connection may still linger, or wait for its answer to be read.
  first.conn.Feed("POST /s HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(maxBodyBytes) + "\r\n\r\n" + std::string(maxBodyBytes, 'b'));
  EXPECT_TRUE(first.conn.Closing());
  EXPECT_EQ(first.conn.RequestBytesReserved(), 0u);
  EXPECT_EQ(load.RequestBytes(), 0u);

  // A connection that ends mid-request gives back what it had reserved.
  {
    Budgeted gone(load);
    gone.conn.Feed(postHead(maxBodyBytes) + std::string(200 * 1024, 'b'));
    EXPECT_GT(load.RequestBytes(), 0u);
  }
  EXPECT_EQ(load.RequestBytes(), 0u);
}

TEST(ServerLoadTest, ConnectionLimitFollowsTheOpenFilesLimit) {
  // Each loop thread needs descriptors of its own.
  constexpr size_t loops = 8;
  constexpr size_t reserved = reservedDescriptors + descriptorsPerLoop * loops;
  const struct {
    uint64_t openFiles;
    size_t limit;
  } cases[] = {
      {1, 1},
      {reserved, 1},
      {reserved + 1, 1},
      {64, 64 - reserved},
      {1024, 1024 - reserved},
      {maxConnections + reserved, maxConnections},
      {1 << 20, maxConnections},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionLimitFor(c.openFiles, loops), c.limit) << c.openFiles;
  }
  EXPECT_EQ(ConnectionLimitFor(64, 1), 64 - reservedDescriptors - descriptorsPerLoop);
}

TEST(ServerLoadTest, LimitAndAcceptFailuresAreLoggedOnceEachWay) {
  testing_support::LogCapture log;
  ServerLoad load(2);
  std::vector<bool> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(load.Admit());
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(load.OpenConnections(), 2u);
  load.Closed();
  EXPECT_TRUE(load.Admit());
  EXPECT_FALSE(load.Admit());  // reached again: a line again
  load.Closed();
  load.Closed();
  EXPECT_TRUE(load.Admit());
  EXPECT_TRUE(load.Admit());
  EXPECT_EQ(load.OpenConnections(), 2u);

  for (int i = 0; i < 10; ++i) load.AcceptFailed("Too many open files");
  for (int i = 0; i < 3; ++i) load.AcceptSucceeded();
  const std::string reached =
      "API server reached its limit of 2 open connections: closing new ones at once";
  const std::string below =
      "API server is below its limit of 2 open connections again: accepting new ones";
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{reached, below, reached, below,
                                      "API server accept failed, retrying: Too many open files",
                                      "API server accepts connections again"}));
}

}  // namespace
}  // namespace api::wire
