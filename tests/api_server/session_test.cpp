// The session's time limits over real loopback sockets, with limits made
// short: an idle keep-alive connection is closed, a client that stops
// reading its answers is dropped, and neither happens early. The server
// side listens on an ephemeral port, not the node's.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api/metrics.h"
#include "api/session.h"

namespace api {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest any check waits for the server before it counts as hung.
constexpr int receiveTimeoutSeconds = 5;

// Accepts connections on 127.0.0.1 and serves each with a Session of the
// given limits, on a loop thread of its own.
class TestServer {
 public:
  TestServer(SessionLimits sessionLimits, Connection::Handler onRequest, int sendBufferBytes = 0)
      : limits(sessionLimits), handler(std::move(onRequest)), sendBuffer(sendBufferBytes) {
    acceptor.open(tcp::v4());
    acceptor.bind({net::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    accept();
    loop = std::thread([this] { ioc.run(); });
  }
  ~TestServer() {
    ioc.stop();
    loop.join();
  }

  unsigned short Port() const { return acceptor.local_endpoint().port(); }

  // Sessions accepted so far.
  size_t Accepted() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
  // Stops every session still running, from the test's thread.
  void StopSessions() {
    std::lock_guard lock(mu);
    for (const std::weak_ptr<Session>& s : sessions) {
      if (auto session = s.lock()) session->Stop();
    }
  }

 private:
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (sendBuffer > 0) socket.set_option(net::socket_base::send_buffer_size(sendBuffer));
      auto session = std::make_shared<Session>(std::move(socket), handler, limits);
      {
        std::lock_guard lock(mu);
        sessions.push_back(session);
      }
      session->Start();
      accept();
    });
  }

  SessionLimits limits;
  Connection::Handler handler;
  int sendBuffer;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::mutex mu;
  std::vector<std::weak_ptr<Session>> sessions;  // guarded by mu
  std::thread loop;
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

// Reads until the server closes the connection; the bytes read, or -1 if
// the server kept it open for the whole receive timeout.
long readUntilClosed(tcp::socket& socket) {
  long total = 0;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0 || errno == ECONNRESET) return total;
    return -1;  // EAGAIN: the receive timeout passed with the connection open
  }
}

constexpr std::string_view request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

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

TEST(SessionTest, ClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
  constexpr size_t answerBytes = 256 * 1024;
  constexpr int pipelined = 40;
  SessionLimits limits;
  limits.write = milliseconds(300);
  limits.request = milliseconds(300);
  limits.idle = std::chrono::seconds(30);  // only the write limit may close it
  TestServer server(
      limits,
      [](const Request&) {
        Response response;
        response.body.assign(answerBytes, 'a');
        return response;
      },
      16 * 1024);
  net::io_context client;
  tcp::socket socket = connectTo(client, server.Port(), 4 * 1024);
  std::string requests;
  for (int i = 0; i < pipelined; ++i) requests += request;
  net::write(socket, net::buffer(requests));

  const uint64_t unread = ServerMetrics().Refused(Refusal::answerUnread);
  // Not reading: the server's answer fills both buffers and its write stalls.
  std::this_thread::sleep_for(limits.write * 3);
  long received = readUntilClosed(socket);
  ASSERT_GE(received, 0) << "the stalled connection stayed open";
  EXPECT_LT(received, static_cast<long>(answerBytes) * pipelined);
  EXPECT_EQ(ServerMetrics().Refused(Refusal::answerUnread), unread + 1);
}

TEST(SessionTest, StopClosesIdleConnectionsAndAnswersTheRequestInProgress) {
  TestServer server(defaultSessionLimits, smallAnswer);
  const uint64_t openBefore = ServerMetrics().ConnectionsOpen();
  net::io_context client;
  tcp::socket idle = connectTo(client, server.Port());
  tcp::socket busy = connectTo(client, server.Port());
  net::write(busy, net::buffer(request.substr(0, 20)));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(receiveTimeoutSeconds);
  while (server.Accepted() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(server.Accepted(), 2u);
  // The partial request must have reached the session before the stop.
  std::this_thread::sleep_for(milliseconds(50));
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

}  // namespace
}  // namespace api
