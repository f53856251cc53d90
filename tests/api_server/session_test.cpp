// The session's time limits over real loopback sockets, with limits made
// short: an idle keep-alive connection is closed, a slow or stalled request
// is cut off at the request limit, a client that stops reading its answers
// is dropped, and none of it happens early, nor to a busy client held to a
// deadline it has outlived; a client that never stops sending holds up no
// other; a request over the request budget is refused with a close, not a
// reset. At the connection limit an idle connection, or a stalled request,
// gives way to a new one (however many connections that send blank lines
// are ahead of it), but none does for a place given up in the same turn,
// and clients churning at the limit never push the count past it nor
// cut an answer off. And the node's loop survives a failed
// allocation, in a hand-off to another loop too. The server side
// listens on an ephemeral port, not the node's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api/loop.h"
#include "api/metrics.h"
#include "api/server_load.h"
#include "api/session.h"
#include "base/error.h"
#include "tests/support/failing_allocation.h"
#include "tests/support/peer_read.h"

namespace api {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest any check waits for the server before it counts as hung.
constexpr int receiveTimeoutSeconds = 5;

// A non-blocking listening socket on an ephemeral port of 127.0.0.1. Buffer
// sizes set on it are inherited by the sockets it accepts.
int listenOnLoopback(int sendBufferBytes = 0, int receiveBufferBytes = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sendBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
  }
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
  return fd;
}

unsigned short portOf(int listening) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The node's loop on 127.0.0.1, serving each connection with a Session of
// the given limits and `load` (its own if none is given), on a thread of
// its own; the accepted sockets get the buffer sizes given, if any.
class TestServer {
 public:
  TestServer(SessionLimits sessionLimits, Connection::Handler onRequest, int sendBufferBytes = 0,
             ServerLoad* serverLoad = nullptr, int receiveBufferBytes = 0)
      : listening(listenOnLoopback(sendBufferBytes, receiveBufferBytes)),
        load(serverLoad != nullptr ? *serverLoad : ownLoad) {
    base::Result<std::unique_ptr<Loop>> opened =
        Loop::Open(listening, std::move(onRequest), load, sessionLimits);
    EXPECT_TRUE(opened.ok());
    loop = std::move(opened).value();
    thread = std::thread([this] { loop->Run(); });
  }
  ~TestServer() {
    loop->Abandon();
    thread.join();
    loop.reset();
    ::close(listening);
  }

  unsigned short Port() const { return portOf(listening); }

  // Connections open now.
  size_t Open() const { return load.OpenConnections(); }
  // Stops the loop's sessions, from the test's thread.
  void StopSessions() { loop->Stop(); }
  // Runs `task` on the loop's thread, between its sessions' turns.
  void Post(std::function<void()> task) { loop->Post(std::move(task)); }

 private:
  int listening;
  ServerLoad ownLoad;
  ServerLoad& load;
  std::unique_ptr<Loop> loop;
  std::thread thread;
};

Response smallAnswer(const Request&) {
  Response response;
  response.body = "ok";
  return response;
}

// A blocking client whose reads give up after receiveTimeoutSeconds.
tcp::socket connectTo(net::io_context& ioc, unsigned short port, int receiveBufferBytes = 0) {
  tcp::socket socket(ioc);
  socket.open(tcp::v4());
  if (receiveBufferBytes > 0) {
    socket.set_option(net::socket_base::receive_buffer_size(receiveBufferBytes));
  }
  timeval timeout{receiveTimeoutSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
  return socket;
}

// What a client read until the server closed the connection, and whether
// the server closed it within the receive timeout.
struct Received {
  std::string bytes;
  bool closed = false;
  bool reset = false;  // closed by a reset, not a FIN
};

Received receiveUntilClosed(tcp::socket& socket) {
  Received received;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received.bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN: the receive timeout passed with the connection open.
    received.reset = n < 0 && errno == ECONNRESET;
    received.closed = n == 0 || received.reset;
    return received;
  }
}

// Reads until the server closes the connection; the bytes read, or -1 if
// the server kept it open for the whole receive timeout.
long readUntilClosed(tcp::socket& socket) {
  Received received = receiveUntilClosed(socket);
  return received.closed ? static_cast<long>(received.bytes.size()) : -1;
}

constexpr std::string_view request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// `text` `count` times over: requests to be sent in one go.
std::string repeated(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// A handler whose every answer is `bytes` bytes long.
Connection::Handler answersOf(size_t bytes) {
  return [bytes](const Request&) {
    Response response;
    response.body.assign(bytes, 'a');
    return response;
  };
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client that sends the start of a request (`bytes`, all at once or one
// byte every trickleStep) and notes when the server closes the connection
// and what it answered first.
struct SlowClient {
  static constexpr milliseconds trickleStep{50};

  std::string name;
  std::string bytes;
  bool trickle = false;

  double closedAfter = -1;  // seconds from the first byte; -1: still open
  std::string received{};

  void Run(unsigned short port, milliseconds holdFor) {
    net::io_context ioc;
    tcp::socket socket = connectTo(ioc, port);
    const Clock::time_point first = Clock::now();
    size_t sent = trickle ? 1 : bytes.size();
    ::send(socket.native_handle(), bytes.data(), sent, MSG_NOSIGNAL);
    while (Clock::now() < first + holdFor) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(trickleStep.count())) > 0) {
        char chunk[4096];
        ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) {
          closedAfter = secondsSince(first);
          return;
        }
        received.append(chunk, static_cast<size_t>(n));
      } else if (trickle && sent < bytes.size()) {
        ::send(socket.native_handle(), bytes.data() + sent++, 1, MSG_NOSIGNAL);
      }
    }
  }
};

// A client that never stops sending: `first` once, then `burst` again and
// again from a socket with a large send buffer (as a fast network's grows),
// on a thread of its own, while another thread reads and drops whatever the
// server answers. It notes whether the server closed the connection under
// it (a send failed) before Stop.
class FloodingClient {
 public:
  static constexpr int largeBuffer = 4 * 1024 * 1024;

  FloodingClient(unsigned short port, std::string firstBytes, std::string burstBytes)
      : socket(connectTo(ioc, port)), first(std::move(firstBytes)), burst(std::move(burstBytes)) {
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &largeBuffer, sizeof largeBuffer);
    writer = std::thread([this] {
      ::send(socket.native_handle(), first.data(), first.size(), MSG_NOSIGNAL);
      while (flooding.load()) {
        if (::send(socket.native_handle(), burst.data(), burst.size(), MSG_NOSIGNAL) < 0) {
          closed = true;
          return;
        }
      }
    });
    reader = std::thread([this] {
      char sink[64 * 1024];
      while (flooding.load() && ::recv(socket.native_handle(), sink, sizeof sink, 0) > 0) {
      }
    });
  }
  ~FloodingClient() { Stop(); }

  bool Closed() const { return closed.load(); }
  void Stop() {
    if (!flooding.exchange(false)) return;
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    writer.join();
    reader.join();
  }

 private:
  net::io_context ioc;
  tcp::socket socket;
  const std::string first;
  const std::string burst;
  std::atomic<bool> flooding{true};
  std::atomic<bool> closed{false};
  std::thread writer;
  std::thread reader;
};

TEST(SessionTest, IdleKeepAliveConnectionIsClosedAfterItsLimit) {
  SessionLimits limits;
  limits.idle = milliseconds(300);
  TestServer server(limits, smallAnswer);
  net::io_context client;

  // Never a request, and idle again after one answered request.
  for (bool sendOne : {false, true}) {
    SCOPED_TRACE(sendOne ? "after one request" : "no request");
    // Taken before connecting: the server's idle limit starts at its accept,
    // which may come before connect() returns here.
    const Clock::time_point start = Clock::now();
    tcp::socket socket = connectTo(client, server.Port());
    if (sendOne) net::write(socket, net::buffer(request));
    long received = readUntilClosed(socket);
    ASSERT_GE(received, 0) << "the idle connection stayed open";
    EXPECT_GE(Clock::now() - start, limits.idle);
    EXPECT_EQ(received > 0, sendOne);  // the answer came before the close
  }
}

// Each slow request is cut off at the request limit, counted from its first
// byte, without an answer; more bytes do not buy time. A keep-alive
// connection that fell silent after an answer is idle, not slow, and
// outlives the request limit.
TEST(SessionTest, SlowAndStalledRequestsAreCutOffAtTheRequestLimit) {
  SessionLimits limits;
  limits.request = milliseconds(1000);
  limits.idle = std::chrono::seconds(10);
  TestServer server(limits, smallAnswer);
  std::vector<SlowClient> slow = {
      {"header block that stops", "GET /claim-rewards?address=slow HTTP/1.1\r\nHost: x\r\n", false},
      {"body that never ends",
       "POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"address\":", false},
      // 60 bytes at one per 50 ms: three seconds' worth, past the limit.
      {"one byte at a time", "GET /claim-rewards?address=" + std::string(60, 's'), true},
  };
  net::io_context client;
  tcp::socket idle = connectTo(client, server.Port());
  net::write(idle, net::buffer(request));
  char answer[512];
  ASSERT_GT(::recv(idle.native_handle(), answer, sizeof answer, 0), 0);

  const milliseconds holdFor = limits.request * 5;
  {
    std::vector<std::jthread> threads;
    for (SlowClient& c : slow) {
      threads.emplace_back([&c, &server, holdFor] { c.Run(server.Port(), holdFor); });
    }
  }
  for (const SlowClient& c : slow) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.closedAfter, 1.0);
    // The timer fires at the deadline; the rest is scheduling, with room
    // for a slow machine that stays below a whole limit more.
    EXPECT_LE(c.closedAfter, 1.0 + 0.8);
    EXPECT_EQ(c.received, "");
  }
  net::write(idle, net::buffer(request));
  ASSERT_GT(::recv(idle.native_handle(), answer, sizeof answer, 0), 0)
      << "the idle keep-alive connection was closed at the request limit";
  EXPECT_EQ(std::string_view(answer, 15), "HTTP/1.1 200 OK");
}

// A request whose bytes would pass the budget is answered 503 and the
// connection closes with a FIN once the client has stopped sending, not
// with a reset; the request holding the budget is served, and both give
// back what they held.
TEST(SessionTest, RequestOverTheBudgetIsRefusedAndClosedWithoutAReset) {
  constexpr size_t budget = 1536 * 1024;  // room for one whole body, not two
  ServerLoad load(10, budget);
  SessionLimits limits;
  limits.linger = milliseconds(300);
  TestServer server(
      limits,
      [](const Request& r) {
        Response response;
        response.body = std::to_string(r.body.size());
        return response;
      },
      0, &load);
  const std::string head =
      "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(maxBodyBytes) + "\r\n\r\n";
  const std::string piece(64 * 1024, 'b');
  net::io_context client;
  tcp::socket holder = connectTo(client, server.Port());
  net::write(holder, net::buffer(head));
  for (int i = 0; i < 14; ++i) net::write(holder, net::buffer(piece));  // 896 KiB of 1 MiB
  for (int i = 0; i < 100 && load.RequestBytes() < 896 * 1024; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }

  // The second client sends its body piece by piece, looking for an answer
  // between pieces, as a browser does.
  tcp::socket refused = connectTo(client, server.Port());
  net::write(refused, net::buffer(head));
  std::string received;
  for (int i = 0; i < 16 && received.empty(); ++i) {
    net::write(refused, net::buffer(piece));
    pollfd p{refused.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = ::recv(refused.native_handle(), chunk, sizeof chunk, 0);
      if (n > 0) received.append(chunk, static_cast<size_t>(n));
    }
  }
  ASSERT_EQ(received.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
  // The whole answer, then the end of the stream: no reset.
  for (;;) {
    char chunk[4096];
    ssize_t n = ::recv(refused.native_handle(), chunk, sizeof chunk, 0);
    if (n > 0) {
      received.append(chunk, static_cast<size_t>(n));
      continue;
    }
    EXPECT_EQ(n, 0) << "not a plain close: " << std::strerror(errno);
    break;
  }
  EXPECT_TRUE(received.ends_with("\r\n\r\nserver busy")) << received;

  for (int i = 14; i < 16; ++i) net::write(holder, net::buffer(piece));
  char answer[512];
  ssize_t n = ::recv(holder.native_handle(), answer, sizeof answer, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(
      std::string_view(answer, static_cast<size_t>(n)).ends_with(std::to_string(maxBodyBytes)));
  holder.close();
  refused.close();
  for (int i = 0; i < 100 && load.OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(load.OpenConnections(), 0u);
  EXPECT_EQ(load.RequestBytes(), 0u);
}

// Answers far larger than the socket's buffers, to a client that waits
// before it reads them and then reads in small pieces: the session sends
// what the socket takes, waits for room, and goes on, until every answer
// is out whole and in order.
TEST(SessionTest, AnswersLargerThanTheSocketBuffersReachASlowReaderWhole) {
  constexpr size_t answerBytes = 64 * 1024;
  constexpr int pipelined = 8;
  SessionLimits limits;
  limits.write = std::chrono::seconds(3);
  TestServer server(
      limits,
      [](const Request& r) {
        Response response;
        response.body.assign(answerBytes, r.target.back());
        return response;
      },
      16 * 1024);
  net::io_context client;
  tcp::socket socket = connectTo(client, server.Port(), 4 * 1024);
  std::string requests;
  for (int i = 0; i < pipelined; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n";
    requests += i + 1 == pipelined ? "Connection: close\r\n\r\n" : "\r\n";
  }
  net::write(socket, net::buffer(requests));
  std::this_thread::sleep_for(milliseconds(200));

  const Received received = receiveUntilClosed(socket);
  ASSERT_TRUE(received.closed);
  size_t at = 0;
  for (int i = 0; i < pipelined; ++i) {
    at = received.bytes.find("\r\n\r\n", at);
    ASSERT_NE(at, std::string::npos) << "answer " << i;
    at += 4;
    EXPECT_EQ(received.bytes.substr(at, answerBytes),
              std::string(answerBytes, static_cast<char>('0' + i)))
        << "answer " << i;
    at += answerBytes;
  }
  EXPECT_EQ(at, received.bytes.size());
}

TEST(SessionTest, ClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
  constexpr size_t answerBytes = 256 * 1024;
  constexpr int pipelined = 40;
  SessionLimits limits;
  limits.write = milliseconds(300);
  limits.request = milliseconds(300);
  limits.idle = std::chrono::seconds(30);  // only the write limit may close it
  TestServer server(limits, answersOf(answerBytes), 16 * 1024);
  net::io_context client;
  tcp::socket socket = connectTo(client, server.Port(), 4 * 1024);
  net::write(socket, net::buffer(repeated(request, pipelined)));

  const uint64_t unread = ServerMetrics().Refused(Refusal::answerUnread);
  // Not reading: the server's answer fills both buffers and its write
  // stalls, until the write limit drops the connection.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (ServerMetrics().Refused(Refusal::answerUnread) == unread && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  long received = readUntilClosed(socket);
  ASSERT_GE(received, 0) << "the stalled connection stayed open";
  EXPECT_LT(received, static_cast<long>(answerBytes) * pipelined);
  EXPECT_EQ(ServerMetrics().Refused(Refusal::answerUnread), unread + 1);
}

// One loop, and a client that never stops sending, its socket buffers large
// (as a fast network's grow), so the session always finds more to read:
// another client is still answered while that goes on. The flooding client
// either pipelines requests far larger than their answers, each taking the
// handler a while, and reads every answer (it is still served when the
// other has its answer); or it sends garbage after a refused request while
// the server lingers (it is closed by the linger limit).
TEST(SessionTest, AClientThatNeverStopsSendingLeavesTheLoopToOthers) {
  const std::string large =
      "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(8000, 'p') + "\r\n\r\n";
  struct Flood {
    std::string name;
    std::string first;  // sent once, before the flood
    std::string burst;  // sent again and again
    bool closedByLinger;
  };
  const Flood floods[] = {
      {"pipelined requests", "", repeated(large, 64), false},
      {"garbage while the server lingers", "BAD\r\n\r\n", std::string(1024 * 1024, 'x'), true},
  };
  SessionLimits limits;
  limits.linger = milliseconds(300);
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    TestServer server(
        limits,
        [](const Request& r) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          return smallAnswer(r);
        },
        0, nullptr, FloodingClient::largeBuffer);
    FloodingClient flooding(server.Port(), f.first, f.burst);
    std::this_thread::sleep_for(milliseconds(200));  // the flood is under way

    net::io_context client;
    tcp::socket other = connectTo(client, server.Port());
    net::write(other, net::buffer(std::string(request.substr(0, request.size() - 2)) +
                                  "Connection: close\r\n\r\n"));
    const Received answer = receiveUntilClosed(other);
    if (f.closedByLinger) {
      // Well within the receive timeout, which the linger limit is far below.
      for (int i = 0; i < 100 && !flooding.Closed(); ++i) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    const bool closedBeforeEnd = flooding.Closed();
    flooding.Stop();
    EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\nok")) << answer.bytes;
    EXPECT_EQ(closedBeforeEnd, f.closedByLinger);
  }
}

// A client whose small requests come hundreds to a read and who takes each
// answer at once: the socket takes every send whole, so only the answers a
// session gives in one go bound its turn. A task posted to the loop while
// the first of 4,000 such requests is answered runs after a read's worth of
// them, not after all 4,000.
TEST(SessionTest, APipeliningClientGivesTheLoopBackAfterItsShareOfAnswers) {
  constexpr int pipelined = 4000;
  std::atomic<int> answered{0};
  std::atomic<int> answeredWhenTaskRan{-1};
  std::function<void(std::function<void()>)> post;
  TestServer server(
      defaultSessionLimits,
      [&](const Request& r) {
        if (answered.fetch_add(1) == 0) post([&] { answeredWhenTaskRan = answered.load(); });
        return smallAnswer(r);
      },
      FloodingClient::largeBuffer, nullptr, FloodingClient::largeBuffer);
  post = [&server](std::function<void()> task) { server.Post(std::move(task)); };
  // The loop waits while the client connects and sends every request, so
  // that its session finds them all there at once.
  std::promise<void> waiting;
  std::promise<void> go;
  std::future<void> released = go.get_future();
  server.Post([&] {
    waiting.set_value();
    released.wait();
  });
  waiting.get_future().wait();
  net::io_context client;
  tcp::socket socket = connectTo(client, server.Port(), FloodingClient::largeBuffer);
  net::write(socket, net::buffer(repeated(request, pipelined)));
  go.set_value();

  std::string received;
  char buffer[64 * 1024];
  size_t answers = 0;
  size_t at = 0;  // where the next answer's end is looked for
  while (answers < pipelined) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << answers << " answers";
    received.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = received.find("\r\n\r\nok", at)) != std::string::npos; at = end + 6) {
      ++answers;
    }
    at = std::max(at, received.size() < 5 ? 0 : received.size() - 5);
  }
  EXPECT_EQ(answers, size_t{pipelined});
  EXPECT_GT(answeredWhenTaskRan.load(), 0);
  EXPECT_LT(answeredWhenTaskRan.load(), pipelined / 2);
}

// Clients that keep the session busy for longer than every time limit are
// held to none that passed before their latest progress: one pipelines
// small requests without pause and reads every answer, so its socket never
// runs empty; the other takes its pipelined answers steadily, a slice every
// 20 ms, while their total takes longer than the write limit to send.
TEST(SessionTest, BusyClientsAreNotCutOffByADeadlineTheyHaveOutlived) {
  // Short limits, but long beside a stall of a client thread on a loaded
  // machine under the sanitizers.
  SessionLimits limits;
  limits.request = milliseconds(500);
  limits.idle = milliseconds(1000);
  limits.write = milliseconds(500);
  const uint64_t refusedBefore = ServerMetrics().Refused(Refusal::requestTooSlow) +
                                 ServerMetrics().Refused(Refusal::answerUnread);
  {
    TestServer server(limits, smallAnswer, 0, nullptr, FloodingClient::largeBuffer);
    FloodingClient busy(server.Port(), "", repeated(request, 4096));
    std::this_thread::sleep_for(limits.idle + limits.request);
    EXPECT_FALSE(busy.Closed()) << "the pipelining client was cut off";
  }
  {
    constexpr size_t answerBytes = 64 * 1024;
    // Taken a slice of at most 32 KiB (both sockets' buffers) every 20 ms:
    // 1.3 s at least, more than twice the write limit.
    constexpr int pipelined = 32;
    TestServer server(limits, answersOf(answerBytes), 16 * 1024);
    net::io_context client;
    tcp::socket socket = connectTo(client, server.Port(), 16 * 1024);
    net::write(socket, net::buffer(repeated(request, pipelined)));
    size_t got = 0;
    std::string slice(answerBytes, '\0');
    while (got < pipelined * answerBytes) {
      const ssize_t n = ::recv(socket.native_handle(), slice.data(), slice.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_GE(got, pipelined * answerBytes) << "the steady reader was cut off";
  }
  EXPECT_EQ(ServerMetrics().Refused(Refusal::requestTooSlow) +
                ServerMetrics().Refused(Refusal::answerUnread),
            refusedBefore);
}

TEST(SessionTest, StopClosesIdleConnectionsAndAnswersTheRequestInProgress) {
  TestServer server(defaultSessionLimits, smallAnswer);
  const uint64_t openBefore = ServerMetrics().ConnectionsOpen();
  net::io_context client;
  tcp::socket idle = connectTo(client, server.Port());
  tcp::socket busy = connectTo(client, server.Port());
  net::write(busy, net::buffer(request.substr(0, 20)));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(receiveTimeoutSeconds);
  while (server.Open() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(server.Open(), 2u);
  // The partial request must have reached the session before the stop.
  ASSERT_TRUE(testing_support::WaitPeerRead(busy.native_handle()));
  EXPECT_EQ(ServerMetrics().ConnectionsOpen(), openBefore + 2);

  const Clock::time_point start = Clock::now();
  server.StopSessions();
  EXPECT_EQ(readUntilClosed(idle), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(receiveTimeoutSeconds));

  net::write(busy, net::buffer(request.substr(20)));
  std::string answer(512, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(busy.native_handle(), answer.data() + got, answer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  answer.resize(got);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  while (ServerMetrics().ConnectionsOpen() != openBefore && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(ServerMetrics().ConnectionsOpen(), openBefore);
}

// What a client whose answer is still on its way reads once the server has
// stopped: the whole answer, then the end of the stream (a FIN, not a
// reset). A stop used to close such a connection as idle, at once; the
// reset that closing with a request unread sends, or that the client's
// next bytes meet on a closed socket, threw away what the server's socket
// still held of the answer.
constexpr size_t largeAnswerBytes = 192 * 1024;
constexpr int largeSendBuffer = 256 * 1024;   // takes the whole answer at once
constexpr int smallReceiveBuffer = 4 * 1024;  // holds only a little of it

// The bytes of one answer of answersOf(largeAnswerBytes): its head and body.
size_t largeAnswerLength(std::string_view bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  return headEnd == std::string_view::npos ? 0 : headEnd + 4 + largeAnswerBytes;
}

// Waits until the client has bytes to read: the server has handled its
// request and its socket took the whole answer, the session is idle.
bool waitForAnswerToArrive(tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, receiveTimeoutSeconds * 1000) == 1;
}

// A client of a server whose answers are largeAnswerBytes long, with a
// receive buffer that holds only a little of one, that has sent a request.
tcp::socket sendRequestForLargeAnswer(net::io_context& client, const TestServer& server) {
  tcp::socket socket = connectTo(client, server.Port(), smallReceiveBuffer);
  net::write(socket, net::buffer(request));
  return socket;
}

// Reads until the server closes: its whole answer, then a FIN, not a reset.
void expectWholeAnswerThenFin(tcp::socket& socket) {
  const Received received = receiveUntilClosed(socket);
  EXPECT_TRUE(received.closed);
  EXPECT_FALSE(received.reset);
  EXPECT_EQ(received.bytes.size(), largeAnswerLength(received.bytes))
      << "the answer was cut off at " << received.bytes.size() << " bytes";
}

TEST(SessionTest, StopDeliversTheAnswerSentWhenTheClientSendsAgainAfterIt) {
  TestServer server(defaultSessionLimits, answersOf(largeAnswerBytes), largeSendBuffer);
  net::io_context client;
  tcp::socket socket = sendRequestForLargeAnswer(client, server);
  ASSERT_TRUE(waitForAnswerToArrive(socket));

  server.StopSessions();
  // Until the stop has closed the connection (it used to, at once), or
  // has had time to.
  const Clock::time_point deadline = Clock::now() + milliseconds(500);
  while (server.Open() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The client, not yet done reading, sends its next request.
  ::send(socket.native_handle(), request.data(), request.size(), MSG_NOSIGNAL);

  expectWholeAnswerThenFin(socket);
}

TEST(SessionTest, StopDeliversTheAnswerSentWhenARequestWaitsUnread) {
  TestServer server(defaultSessionLimits, answersOf(largeAnswerBytes), largeSendBuffer);
  net::io_context client;
  tcp::socket socket = sendRequestForLargeAnswer(client, server);
  ASSERT_TRUE(waitForAnswerToArrive(socket));

  // The loop is busy when the next request arrives, and the stop comes
  // before it has read it.
  std::promise<void> busy;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.Post([&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  net::write(socket, net::buffer(request));
  std::this_thread::sleep_for(milliseconds(50));  // in the server's socket, unread
  server.StopSessions();
  release.set_value();

  expectWholeAnswerThenFin(socket);
}

// Helpers of the connection-limit tests below.
// Waits until `load` counts `n` open connections.
bool waitForOpen(const ServerLoad& load, size_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(receiveTimeoutSeconds);
  while (load.OpenConnections() != n && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return load.OpenConnections() == n;
}
// Reads one whole answer of smallAnswer; nullopt if the connection ends or
// the receive timeout passes first.
std::optional<std::string> readAnswer(tcp::socket& socket) {
  std::string bytes;
  char buffer[4096];
  while (!bytes.ends_with("\r\n\r\nok")) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}
// True when one whole answer of smallAnswer arrives and it is a 200.
bool answered(tcp::socket& socket) {
  const std::optional<std::string> bytes = readAnswer(socket);
  return bytes && bytes->starts_with("HTTP/1.1 200 OK\r\n");
}
bool served(tcp::socket& socket) {
  net::write(socket, net::buffer(request));
  return answered(socket);
}
// A clean end of stream within the receive timeout: 0, not a reset.
bool endedCleanly(tcp::socket& socket) {
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, 0) == 0;
}
// The start of `request`, which leaves a request begun, and once the server
// has read it.
constexpr std::string_view begun = request.substr(0, 19);
bool begin(tcp::socket& socket) {
  net::write(socket, net::buffer(begun));
  return testing_support::WaitPeerRead(socket.native_handle());
}

// A server of one loop at a connection limit of `limit`, answering
// smallAnswer; a client's connection to it, and the evictions counted since
// it started.
struct AtTheLimit {
  explicit AtTheLimit(size_t limit, const SessionLimits& limits = defaultSessionLimits)
      : load(limit), server(limits, smallAnswer, 0, &load) {}
  tcp::socket Connect() { return connectTo(ioc, server.Port()); }
  uint64_t Evicted() const { return ServerMetrics().ConnectionsEvicted() - evictedBefore; }

  ServerLoad load;
  TestServer server;
  net::io_context ioc;
  const uint64_t evictedBefore = ServerMetrics().ConnectionsEvicted();
};

// At the connection limit a new connection takes the place of the one that
// has waited longest for a request, when that one owes its client nothing:
// a keep-alive connection after its answer, or one that never sent a byte.
// The evicted client sees a clean end of stream, not a reset. A connection
// with a request begun keeps its place; with none evictable, the new
// connection is closed at once.
TEST(LoopTest, AtTheLimitTheLongestIdleConnectionGivesWay) {
  AtTheLimit at(3);

  tcp::socket servedOnce = at.Connect();
  ASSERT_TRUE(served(servedOnce));
  tcp::socket midRequest = at.Connect();
  ASSERT_TRUE(waitForOpen(at.load, 2));
  ASSERT_TRUE(begin(midRequest));
  tcp::socket silent = at.Connect();
  ASSERT_TRUE(waitForOpen(at.load, 3));

  // The served connection has waited longest: it gives way.
  tcp::socket fourth = at.Connect();
  EXPECT_TRUE(endedCleanly(servedOnce));
  EXPECT_TRUE(served(fourth));
  // The one with a request begun came next, but keeps its place: the
  // silent one gives way.
  tcp::socket fifth = at.Connect();
  EXPECT_TRUE(endedCleanly(silent));
  EXPECT_TRUE(served(fifth));
  EXPECT_EQ(at.Evicted(), 2u);
  EXPECT_EQ(at.server.Open(), 3u);

  // Every connection has a request begun: the next one is closed at once,
  // and the others are still served.
  ASSERT_TRUE(begin(fourth));
  ASSERT_TRUE(begin(fifth));
  tcp::socket refused = at.Connect();
  EXPECT_GE(readUntilClosed(refused), 0) << "a connection over the limit stayed open";
  const std::string rest(request.substr(begun.size()));
  for (tcp::socket* socket : {&midRequest, &fourth, &fifth}) {
    net::write(*socket, net::buffer(rest));
    EXPECT_TRUE(answered(*socket));
  }
  EXPECT_EQ(at.Evicted(), 2u);
}

// With no connection idle at the limit, the one whose request has been
// awaited longest gives way once that request has stalled, and its client
// sees a clean end of stream. Requests begun more recently keep their
// places, and are still answered: the new connection is closed meanwhile.
TEST(LoopTest, AtTheLimitTheLongestStalledRequestGivesWay) {
  SessionLimits limits;
  limits.stalled = milliseconds(500);
  AtTheLimit at(2, limits);

  tcp::socket older = at.Connect();
  ASSERT_TRUE(waitForOpen(at.load, 1));
  ASSERT_TRUE(begin(older));
  tcp::socket newer = at.Connect();
  ASSERT_TRUE(waitForOpen(at.load, 2));
  ASSERT_TRUE(begin(newer));
  tcp::socket refused = at.Connect();
  EXPECT_GE(readUntilClosed(refused), 0) << "a request not yet stalled gave way";

  std::this_thread::sleep_for(limits.stalled);
  tcp::socket third = at.Connect();
  EXPECT_TRUE(endedCleanly(older)) << "the longest awaited request did not give way";
  EXPECT_TRUE(served(third));
  const std::string rest(request.substr(begun.size()));
  net::write(newer, net::buffer(rest));
  EXPECT_TRUE(answered(newer));
  EXPECT_EQ(at.Evicted(), 1u);
  EXPECT_EQ(at.server.Open(), 2u);
}

// Holds the loop of `server` on its own thread until the returned promise is
// kept: what clients do meanwhile reaches it in one turn.
std::promise<void> holdLoop(TestServer& server) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> held;
  server.Post([&held, released] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  return release;
}

// A client that closes its connection gives its place back as the loop
// reads the close: a new connection that the loop takes in the same turn
// takes that place, and no other connection gives way for it.
TEST(LoopTest, AtTheLimitAPlaceGivenUpInTheSameTurnGoesToTheNewConnection) {
  AtTheLimit at(2);

  tcp::socket idle = at.Connect();
  ASSERT_TRUE(served(idle));
  tcp::socket leaving = at.Connect();
  ASSERT_TRUE(served(leaving));
  ASSERT_TRUE(waitForOpen(at.load, 2));

  // The close, then the new connection, while the loop is held: the next
  // turn reads the one and accepts the other.
  std::promise<void> release = holdLoop(at.server);
  leaving.close();
  tcp::socket next = at.Connect();
  std::this_thread::sleep_for(milliseconds(50));
  release.set_value();

  EXPECT_TRUE(served(next));
  EXPECT_TRUE(served(idle)) << "the idle connection gave way to a place already free";
  EXPECT_EQ(at.Evicted(), 0u);
  EXPECT_TRUE(waitForOpen(at.load, 2));
}

// Connections whose clients send blank lines without pause are idle, with
// bytes always unread, and so keep their places: as many of them as a
// search for room looks at, ahead of a silent connection in the idle list,
// do not keep that one from giving way to the next new connection.
TEST(LoopTest, AtTheLimitClientsSendingBlankLinesDoNotHideAnIdleConnection) {
  constexpr size_t flooders = roomLooks;
  AtTheLimit at(flooders + 1);
  std::vector<std::unique_ptr<FloodingClient>> flooding;
  for (size_t i = 0; i < flooders; ++i) {
    flooding.push_back(
        std::make_unique<FloodingClient>(at.server.Port(), "", repeated("\r\n", 32 * 1024)));
  }
  ASSERT_TRUE(waitForOpen(at.load, flooders));
  tcp::socket silent = at.Connect();
  ASSERT_TRUE(waitForOpen(at.load, flooders + 1));
  std::this_thread::sleep_for(milliseconds(50));

  tcp::socket next = at.Connect();
  EXPECT_TRUE(served(next)) << "the new connection was closed";
  // One connection gave way: the silent one, or a flooding one whose client
  // a busy machine held back, so that nothing of it was unread at that
  // moment and it owed nothing either. Sixteen that keep bytes unread
  // used to take every look of the search, and the new connection was
  // closed.
  EXPECT_EQ(at.Evicted(), 1u);
}

// Sends `request` and reads the start of its answer: true for a 200.
bool answeredWith200(tcp::socket& socket) {
  net::write(socket, net::buffer(request));
  constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n";
  char start[ok.size()];
  return ::recv(socket.native_handle(), start, sizeof start, MSG_WAITALL) ==
             static_cast<ssize_t>(sizeof start) &&
         std::string_view(start, sizeof start) == ok;
}

// A connection whose client has not taken its last answer whole does not
// give way while that could cost the client the answer: closed, the reset
// that the client's next bytes meet would destroy what it had not read. A
// client that reads slowly behind a small receive buffer, and sends again
// before it has read all, keeps its place for the stall age after its
// answer has all gone to the socket:
// - idle after an answer that the socket holds for it;
// - with its next request begun in the same read as the first, stalled
//   behind the first one's answer, which waits in the session at first:
//   the request's stall age counts from when that answer has gone out, not
//   from the read.
// A new connection meanwhile is closed at once, the client gets every byte
// of its answer, and past the stall age it gives way with a clean end of
// stream.
TEST(LoopTest, AConnectionGivesWayOnlyOnceItsClientHasTakenItsAnswer) {
  struct Case {
    const char* name;
    size_t answerBytes;
    std::string sent;  // at first
    // Read before the new connection comes, after a wait past the stall age
    // (0: none, and no wait).
    size_t readFirst;
    std::string again;  // sent before the rest of the answer is read
  };
  // The server's socket buffer of 256 KiB holds a 128 KiB answer whole, and
  // the last 64 KiB of a 1 MiB one. The stalled request's beginning takes
  // the first read past the session's 256-byte buffer.
  const std::string stalledStart = "GET /x HTTP/1.1\r\nX-Pad: " + std::string(300, 'p');
  const size_t mib = 1024 * 1024;
  for (const Case& c :
       {Case{"idle", 128 * 1024, std::string(request), 0, "\r\n"},
        Case{"stalled request", mib, std::string(request) + stalledStart, mib - 64 * 1024, "p"}}) {
    SCOPED_TRACE(c.name);
    SessionLimits limits;
    limits.stalled = milliseconds(600);
    ServerLoad load(1);
    TestServer server(limits, answersOf(c.answerBytes), 256 * 1024, &load);
    net::io_context ioc;
    tcp::socket slow = connectTo(ioc, server.Port(), 4096);
    ASSERT_TRUE(waitForOpen(load, 1));
    net::write(slow, net::buffer(c.sent));
    std::string got;
    char buffer[64 * 1024];
    // Reads until `bytes` have come, or the connection ends.
    auto readTo = [&](size_t bytes) {
      while (got.size() < bytes) {
        const ssize_t n = ::recv(slow.native_handle(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        got.append(buffer, static_cast<size_t>(n));
      }
    };
    if (c.readFirst > 0) {
      std::this_thread::sleep_for(limits.stalled + milliseconds(100));
      readTo(c.readFirst);
    }
    std::this_thread::sleep_for(milliseconds(50));

    tcp::socket refused = connectTo(ioc, server.Port());
    EXPECT_GE(readUntilClosed(refused), 0) << "a client that had not taken its answer gave way";
    net::write(slow, net::buffer(c.again));
    readTo(c.answerBytes);  // the head first, then the rest
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    readTo(head + 4 + c.answerBytes);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(got.size(), head + 4 + c.answerBytes) << "the answer was cut off";

    std::this_thread::sleep_for(limits.stalled + milliseconds(100));
    tcp::socket next = connectTo(ioc, server.Port());
    EXPECT_TRUE(endedCleanly(slow)) << "the client did not give way past the stall age";
    EXPECT_TRUE(answeredWith200(next));
  }

  // A client that has not taken its answer for the stall age gives way all
  // the same, blank lines sent meanwhile or not: it cannot hold its place
  // with an answer it does not read.
  SessionLimits limits;
  limits.stalled = milliseconds(600);
  ServerLoad load(1);
  TestServer server(limits, answersOf(128 * 1024), 256 * 1024, &load);
  net::io_context ioc;
  tcp::socket unread = connectTo(ioc, server.Port(), 4096);
  net::write(unread, net::buffer(request));
  for (int i = 0; i < 8; ++i) {
    net::write(unread, net::buffer(std::string_view("\r\n")));
    std::this_thread::sleep_for(milliseconds(100));  // and the node has read it
  }
  tcp::socket next = connectTo(ioc, server.Port());
  EXPECT_TRUE(answeredWith200(next)) << "a client that read nothing kept its place";
}

// Two loops of one server under `load`, each on a listening socket and a
// thread of its own, so that a test says which loop accepts.
class TwoLoops {
 public:
  explicit TwoLoops(ServerLoad& load)
      : listeningA(listenOnLoopback()),
        listeningB(listenOnLoopback()),
        a(Loop::Open(listeningA, smallAnswer, load).value()),
        b(Loop::Open(listeningB, smallAnswer, load).value()) {
    a->SetPeers({b.get()});
    b->SetPeers({a.get()});
    threadA = std::thread([this] { a->Run(); });
    threadB = std::thread([this] { b->Run(); });
  }
  ~TwoLoops() {
    a->Abandon();
    b->Abandon();
    threadA.join();
    threadB.join();
    a.reset();
    b.reset();
    ::close(listeningA);
    ::close(listeningB);
  }
  TwoLoops(const TwoLoops&) = delete;
  TwoLoops& operator=(const TwoLoops&) = delete;

  unsigned short PortA() const { return portOf(listeningA); }
  unsigned short PortB() const { return portOf(listeningB); }
  // Runs `task` on A's thread and waits for it.
  void OnA(std::function<void()> task) {
    std::promise<void> done;
    a->Post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  int listeningA;
  int listeningB;
  std::unique_ptr<Loop> a;
  std::unique_ptr<Loop> b;
  std::thread threadA;
  std::thread threadB;
};

// Two loops of one server, each on a listening socket of its own so that
// the test says which loop accepts: at the limit, a connection whose loop
// holds no idle one goes to the other loop, whose longest idle connection
// gives way; when that one has none either, the connection is closed.
TEST(LoopTest, AConnectionWithNoRoomInItsLoopTakesAnIdlePlaceInAnother) {
  ServerLoad load(2);
  TwoLoops loops(load);
  const unsigned short portA = loops.PortA();
  const unsigned short portB = loops.PortB();
  net::io_context ioc;

  const uint64_t evictedBefore = ServerMetrics().ConnectionsEvicted();
  tcp::socket first = connectTo(ioc, portB);
  tcp::socket second = connectTo(ioc, portB);
  ASSERT_TRUE(waitForOpen(load, 2));
  tcp::socket handed = connectTo(ioc, portA);
  EXPECT_TRUE(served(handed));
  EXPECT_TRUE(endedCleanly(first)) << "the longest idle did not give way";
  EXPECT_EQ(ServerMetrics().ConnectionsEvicted() - evictedBefore, 1u);
  EXPECT_EQ(load.OpenConnections(), 2u);

  // Both places now have a request begun: nothing gives way.
  ASSERT_TRUE(begin(second));
  ASSERT_TRUE(begin(handed));
  tcp::socket refused = connectTo(ioc, portA);
  EXPECT_GE(readUntilClosed(refused), 0) << "a connection over the limit stayed open";
  EXPECT_EQ(ServerMetrics().ConnectionsEvicted() - evictedBefore, 1u);
}

// The hand-off to another loop at the limit, with each allocation it makes
// on the handing loop's thread failed in turn: the new connection is then
// closed at once, the other loop's idle connection keeps its place, and the
// next new connection is handed off and served all the same (the loop hands
// off again after a failure).
TEST(LoopTest, AFailedHandOffCostsOnlyItsOwnConnection) {
  const size_t failedRuns = testing_support::FailEachAllocationIn([&](size_t allowed) {
    ServerLoad load(1);
    TwoLoops loops(load);
    net::io_context ioc;
    tcp::socket held = connectTo(ioc, loops.PortB());
    EXPECT_TRUE(waitForOpen(load, 1));

    std::optional<testing_support::FailingAllocation> failing;
    loops.OnA([&] { failing.emplace(allowed); });
    tcp::socket handed = connectTo(ioc, loops.PortA());
    net::write(handed, net::buffer(request));
    const std::optional<std::string> answer = readAnswer(handed);
    bool failed = false;
    loops.OnA([&] {
      failed = failing->Failed();
      failing.reset();
    });
    if (failed) {
      EXPECT_FALSE(answer) << "allocation " << allowed;
      EXPECT_TRUE(served(held)) << "allocation " << allowed << ": the idle connection was lost";
    } else {
      EXPECT_TRUE(answer) << "allocation " << allowed;
      EXPECT_TRUE(endedCleanly(held)) << "allocation " << allowed;
    }
    tcp::socket next = connectTo(ioc, loops.PortA());
    EXPECT_TRUE(served(next)) << "allocation " << allowed << ": no hand-off after a failed one";
    EXPECT_EQ(load.OpenConnections(), 1u) << "allocation " << allowed;
    return failed;
  });
  EXPECT_GT(failedRuns, 0u);
}

// Clients that behave every way a client may at the connection limit, at
// once, on three loops sharing one listening socket as the server's do:
// keep-alive requests, pipelined ones, connections that stay silent, and
// requests begun that stall and are then finished or dropped. Whatever gives
// way or is refused, the open connections never pass the limit, every
// answer that arrives is whole (a connection may end between answers, never
// inside one), and once the clients are gone every place is free again and
// a new client is served.
TEST(LoopTest, ChurnAtTheLimitKeepsItsCountAndNeverCutsAnAnswer) {
  constexpr size_t limit = 6;
  ServerLoad load(limit);
  SessionLimits limits;
  limits.stalled = milliseconds(40);
  const int listening = listenOnLoopback();
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 3; ++i)
    loops.push_back(Loop::Open(listening, smallAnswer, load, limits).value());
  for (auto& loop : loops) {
    std::vector<Loop*> peers;
    for (auto& other : loops) {
      if (other != loop) peers.push_back(other.get());
    }
    loop->SetPeers(std::move(peers));
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->Run(); });
  const unsigned short port = portOf(listening);
  const uint64_t evictedBefore = ServerMetrics().ConnectionsEvicted();
  const size_t openBefore = ServerMetrics().ConnectionsOpen();

  net::io_context ioc;
  std::string answer;  // its length: every answer's but for its Date, which has a fixed width
  {
    tcp::socket first = connectTo(ioc, port);
    net::write(first, net::buffer(request));
    answer = readAnswer(first).value_or("");
    ASSERT_FALSE(answer.empty());
  }
  ASSERT_TRUE(waitForOpen(load, 0));

  std::atomic<bool> churning{true};
  std::atomic<size_t> mostOpen{0};
  std::thread watch([&] {
    while (churning.load()) {
      mostOpen.store(std::max(mostOpen.load(), load.OpenConnections()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<uint64_t> answers{0};
  std::atomic<uint64_t> torn{0};  // connections that ended inside an answer
  std::atomic<uint64_t> hung{0};  // requests neither answered nor closed within the timeout
  const auto churnEnd = Clock::now() + milliseconds(1500);
  std::vector<std::thread> clients;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    clients.emplace_back([&, seed] {
      std::mt19937 random(seed);
      auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
      auto hold = [&] { std::this_thread::sleep_for(milliseconds(pick(80))); };
      while (Clock::now() < churnEnd) {
        net::io_context context;
        tcp::socket socket(context);
        boost::system::error_code error;
        socket.connect({net::ip::make_address_v4("127.0.0.1"), port}, error);
        if (error) continue;
        timeval timeout{receiveTimeoutSeconds, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Sends `text` and reads the answers of `count` requests; false once
        // the connection has ended, and then what came must be whole answers.
        auto exchange = [&](std::string_view text, int count) {
          std::string got;
          if (::send(socket.native_handle(), text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            return false;
          }
          char buffer[4096];
          while (got.size() < answer.size() * static_cast<size_t>(count)) {
            const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++hung;
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
          }
          const size_t whole = got.size() / answer.size();
          bool intact = got.size() == whole * answer.size();
          for (size_t i = 0; i < whole; ++i) {
            const std::string_view one =
                std::string_view(got).substr(i * answer.size(), answer.size());
            intact =
                intact && one.starts_with("HTTP/1.1 200 OK\r\n") && one.ends_with("\r\n\r\nok");
          }
          if (!intact) ++torn;
          answers += whole;
          return whole == static_cast<size_t>(count);
        };
        switch (pick(4)) {
          case 0:  // keep-alive requests, then idle
            for (int i = pick(4); i >= 0 && exchange(request, 1); --i) hold();
            break;
          case 1:  // silent
            hold();
            break;
          case 2:  // a request begun that stalls, then is finished or dropped
            if (::send(socket.native_handle(), begun.data(), begun.size(), MSG_NOSIGNAL) < 0) break;
            hold();
            if (pick(2) == 0) exchange(request.substr(begun.size()), 1);
            break;
          default:  // pipelined
            exchange(repeated(request, 3), 3);
            hold();
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  churning.store(false);
  watch.join();

  EXPECT_LE(mostOpen.load(), limit);
  EXPECT_EQ(torn.load(), 0u) << "an answer was cut off";
  EXPECT_EQ(hung.load(), 0u) << "a request was left unanswered on an open connection";
  EXPECT_GT(answers.load(), 0u);
  EXPECT_GT(ServerMetrics().ConnectionsEvicted(), evictedBefore) << "nothing gave way";
  EXPECT_TRUE(waitForOpen(load, 0)) << load.OpenConnections() << " places still taken";
  tcp::socket last = connectTo(ioc, port);
  EXPECT_TRUE(served(last));
  last.close();
  EXPECT_TRUE(waitForOpen(load, 0));

  for (auto& loop : loops) loop->Abandon();
  for (std::thread& thread : threads) thread.join();
  loops.clear();
  ::close(listening);
  EXPECT_EQ(ServerMetrics().ConnectionsOpen(), openBefore);
}

// The node's loop on an ephemeral port: each allocation made while it
// accepts and serves one connection is made to fail in turn. The failure
// costs that connection at most, and at once: its client gets an answer or
// a close, not a wait for the session's timer. The loop goes on: the next
// client is answered, and neither the connection limit nor the request
// budget keeps anything of a connection that is gone.
TEST(LoopTest, AFailedAllocationCostsAtMostItsOwnConnection) {
  auto exchange = [](unsigned short port) {
    net::io_context client;
    tcp::socket socket = connectTo(client, port);
    // A body past the 1 KiB that is free of the request budget, so that the
    // budget is used too.
    const std::string closing =
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" +
        std::string(4096, 'b');
    boost::system::error_code ignored;
    net::write(socket, net::buffer(closing), ignored);
    return receiveUntilClosed(socket);
  };
  const size_t failedRuns = testing_support::FailEachAllocationIn([&](size_t allowed) {
    ServerLoad load;
    bool failed = false;
    {
      const int listening = listenOnLoopback();
      const unsigned short port = portOf(listening);
      std::unique_ptr<Loop> loop = Loop::Open(listening, smallAnswer, load).value();
      std::optional<testing_support::FailingAllocation> failing;
      std::thread thread([&] {
        failing.emplace(allowed);  // on the loop's thread, where it counts
        loop->Run();
      });
      const Received first = exchange(port);
      EXPECT_TRUE(first.closed) << "allocation " << allowed << ": " << first.bytes;
      std::promise<void> disarmed;
      loop->Post([&] {
        failed = failing->Failed();
        failing.reset();
        disarmed.set_value();
      });
      disarmed.get_future().wait();
      const Received next = exchange(port);
      EXPECT_TRUE(next.closed);
      EXPECT_TRUE(next.bytes.starts_with("HTTP/1.1 200 OK\r\n") &&
                  next.bytes.ends_with("\r\n\r\nok"))
          << "allocation " << allowed << ": " << next.bytes;
      loop->Stop();
      thread.join();
      loop.reset();
      ::close(listening);
    }
    // Every session is gone with the loop, and gave back all it held.
    EXPECT_EQ(load.OpenConnections(), 0u) << "allocation " << allowed;
    EXPECT_EQ(load.RequestBytes(), 0u) << "allocation " << allowed;
    return failed;
  });
  EXPECT_GT(failedRuns, 0u);
}

}  // namespace
}  // namespace api
