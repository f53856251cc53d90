// Clients that send large bodies: keep-alive connections that each sent one
// give its memory back after the answer, and thousands of slow senders of
// large bodies are held to the request budget: some are refused with 503,
// none with a reset, everyone else is served promptly, the memory comes back
// once they have gone and no stake is lost.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e_load/clients.h"

namespace e2e_faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e_load::Client;

constexpr size_t mib = 1024 * 1024;
// The node's budget for request bytes across connections (api/server_load.h).
constexpr uint64_t requestBudgetKiB = 256 * 1024;

// The resident-memory bounds hold for the release build; the sanitizers'
// shadow memory and quarantine change what a freed block leaves resident, so
// their builds, several times slower, run a smaller attack for its answers
// alone: 300 bodies of 256 KiB at half the rate, over the same time.
// (ThreadSanitizer must clear a freed body's shadow in place, as
// scripts/run-tests has it do: cleared by fresh mappings, the first writes
// to them were page faults that took nearly all of the node's time and
// held some senders past the request time limit.) The smaller attack stays
// within the request budget, so there every sender is served and none
// refused; the release build's always passes it, so some senders must be
// refused.
// Clients beside the attack are answered within checkTimeout: 1 s in the
// release build; the sanitizer builds, several times slower on a machine
// that runs their other suites beside, get 5 s.
constexpr bool sanitized = e2e::sanitizerBuild;
constexpr std::chrono::milliseconds checkTimeout{sanitized ? 5000 : 1000};
constexpr bool checkResidentMemory = !sanitized;
constexpr size_t keepAliveCount = sanitized ? 100 : 1000;
constexpr size_t slowCount = sanitized ? 300 : 2000;
constexpr size_t bodyBytes = sanitized ? 256 * 1024 : mib;
constexpr size_t slowBytesPerSecond = (sanitized ? 32 : 64) * 1024;
constexpr bool expectRefusals = slowCount * bodyBytes > requestBudgetKiB * 1024;
constexpr auto slowTick = 125ms;
constexpr auto slowArrival = 2s;
constexpr size_t slowBytesPerTick = slowBytesPerSecond / 8;

std::string uploadHead(size_t length) {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// One slow sender: its request goes out slowBytesPerTick at a time until an
// answer arrives; then it reads to the end of that answer (and of the
// stream, when the node closes).
struct SlowSender {
  int fd = -1;
  size_t sent = 0;
  std::string received;
  bool done = false;
  bool reset = false;

  bool Answered() const { return received.find("\r\n\r\n") != std::string::npos; }
  bool Refused() const { return received.rfind("HTTP/1.1 503 ", 0) == 0; }
};

// Runs the slow senders until each is done, or `limit` has passed. They
// begin one after the other over slowArrival, as clients arrive.
void runSlowSenders(std::vector<SlowSender>& senders, const std::string& request,
                    Clock::duration limit) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + limit;
  size_t left = senders.size();
  while (left > 0 && Clock::now() < end) {
    const Clock::time_point tick = Clock::now() + slowTick;
    const auto arrived = static_cast<size_t>((Clock::now() - start) * senders.size() / slowArrival);
    for (size_t i = 0; i < senders.size() && i <= arrived; ++i) {
      SlowSender& s = senders[i];
      if (s.done) continue;
      char chunk[4096];
      ssize_t n;
      while ((n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        s.received.append(chunk, static_cast<size_t>(n));
      }
      bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (n < 0 && errno == ECONNRESET) s.reset = true;
      // A refusal is read to the end of the stream; any other answer (404
      // for a body that arrived whole) ends the client at once.
      if (!closed && s.Answered() && !s.Refused()) closed = true;
      if (!closed && !s.Answered() && s.sent < request.size()) {
        size_t len = std::min(slowBytesPerTick, request.size() - s.sent);
        ssize_t w = ::send(s.fd, request.data() + s.sent, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) s.sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          s.reset = errno == ECONNRESET || errno == EPIPE;
          closed = true;
        }
      }
      if (closed) {
        s.done = true;
        ::close(s.fd);
        s.fd = -1;
        --left;
      }
    }
    std::this_thread::sleep_until(tick);
  }
  for (SlowSender& s : senders) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }
}

// Stakes made by the checker: address and amount.
struct Stake {
  std::string address;
  uint64_t amount;
};

bool stakeOnce(const Stake& s, std::chrono::milliseconds timeout) {
  auto answer =
      e2e::Exchange(e2e_load::StakeRequest(s.address, "", s.amount, "validator"), timeout);
  return answer && answer->status == 200 && answer->body == "Stake successful";
}

// Waits until the node's resident memory is at most `kib`; the last reading.
uint64_t waitForResidentAtMost(pid_t pid, uint64_t kib, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  uint64_t now = e2e_load::ResidentKiB(pid);
  while (now > kib && Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    now = e2e_load::ResidentKiB(pid);
  }
  return now;
}

TEST(LargeBodiesTest, MemoryStaysWithinTheBudgetAndComesBackWhileClientsSendLargeBodies) {
  constexpr uint64_t fileLimit = keepAliveCount + slowCount + 512;
  ASSERT_TRUE(e2e_load::RaiseOpenFilesLimit(fileLimit));
  e2e::StartOptions options;
  options.openFilesLimit = fileLimit;
  auto node = e2e_load::StartReady(options);
  ASSERT_NE(node, nullptr);

  std::vector<Stake> stakes;
  for (int i = 0; i < 20; ++i) {
    stakes.push_back({"before-" + std::to_string(i), 1000 + static_cast<uint64_t>(i)});
    ASSERT_TRUE(stakeOnce(stakes.back(), 5s)) << stakes.back().address;
  }
  const uint64_t startRss = e2e_load::ResidentKiB(node->pid());

  // Keep-alive connections that each send a body just under bodyBytes, a
  // few at a time, and stay open after the answer.
  const std::string large = uploadHead(bodyBytes - 1024) + std::string(bodyBytes - 1024, 'k');
  std::vector<Client> kept(keepAliveCount);
  {
    std::atomic<size_t> next{0};
    std::atomic<int> wrong{0};
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (size_t i = next++; i < kept.size(); i = next++) {
          auto answer = kept[i].Call(large, 10s);
          if (!answer || answer->status != 404) ++wrong;
        }
      });
    }
    senders.clear();
    ASSERT_EQ(wrong.load(), 0);
  }
  std::this_thread::sleep_for(2s);
  const uint64_t keptRss = e2e_load::ResidentKiB(node->pid());
  std::printf(
      "node resident memory: %llu KiB at start, %llu KiB with %zu connections after %zu KiB "
      "each\n",
      static_cast<unsigned long long>(startRss), static_cast<unsigned long long>(keptRss),
      keepAliveCount, bodyBytes / 1024);
  ::testing::Test::RecordProperty("kept_rss_growth_kib", static_cast<int>(keptRss - startRss));
  if (checkResidentMemory) {
    EXPECT_LE(keptRss, startRss + 16 * 1024);
  }

  // Slow senders of large bodies, all at once, with other clients staking
  // and claiming beside them.
  std::vector<SlowSender> slow(slowCount);
  for (SlowSender& s : slow) {
    s.fd = e2e::Connect();
    ASSERT_GE(s.fd, 0);
  }
  std::atomic<bool> attacking{true};
  const Clock::time_point attackStart = Clock::now();
  std::vector<Stake> during;
  int checks = 0;
  int checksWrong = 0;
  int64_t slowestMs = 0;
  uint64_t peakRss = 0;
  std::jthread checker([&] {
    for (int i = 0; attacking.load(); ++i) {
      const Clock::time_point sent = Clock::now();
      bool right;
      if (i % 2 == 0) {
        Stake s{"during-" + std::to_string(i), 2000 + static_cast<uint64_t>(i)};
        right = stakeOnce(s, checkTimeout);
        if (right) during.push_back(s);
      } else {
        auto answer = e2e::Exchange(e2e_load::ClaimRequest("nobody"), checkTimeout);
        right = answer && e2e_load::IsNoRewards(*answer);
      }
      slowestMs = std::max<int64_t>(
          slowestMs,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
      ++checks;
      if (!right) {
        ++checksWrong;
        std::printf("check %d (%s) wrong at %.1f s after %lld ms\n", i, i % 2 ? "claim" : "stake",
                    std::chrono::duration<double>(sent - attackStart).count(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent)
                            .count()));
      }
      peakRss = std::max(peakRss, e2e_load::ResidentKiB(node->pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  runSlowSenders(slow, uploadHead(bodyBytes) + std::string(bodyBytes, 's'),
                 std::chrono::seconds(bodyBytes / slowBytesPerSecond) + 30s);
  const double attackSeconds = std::chrono::duration<double>(Clock::now() - attackStart).count();
  attacking = false;
  checker.join();

  size_t refused = 0;
  size_t served = 0;
  size_t resets = 0;
  size_t unanswered = 0;
  for (const SlowSender& s : slow) {
    if (s.reset) ++resets;
    if (!s.Answered()) {
      ++unanswered;
    } else if (s.Refused()) {
      ++refused;
      EXPECT_TRUE(s.received.ends_with("\r\n\r\nserver busy")) << s.received;
    } else if (s.received.rfind("HTTP/1.1 404 ", 0) == 0) {
      ++served;
    }
  }
  const uint64_t hwm = node->PeakRssKiB();
  std::printf(
      "%zu slow senders in %.1f s: %zu refused with 503, %zu served, %zu reset, %zu unanswered; "
      "peak resident memory %llu KiB (sampled %llu); %d checks, slowest %lld ms\n",
      slowCount, attackSeconds, refused, served, resets, unanswered,
      static_cast<unsigned long long>(hwm), static_cast<unsigned long long>(peakRss), checks,
      static_cast<long long>(slowestMs));
  ::testing::Test::RecordProperty("slow_refused", static_cast<int>(refused));
  ::testing::Test::RecordProperty("slow_served", static_cast<int>(served));
  ::testing::Test::RecordProperty("peak_rss_kib", static_cast<int>(hwm));
  ::testing::Test::RecordProperty("slowest_check_ms", static_cast<int>(slowestMs));
  if (expectRefusals) {
    EXPECT_GT(refused, 0u);
  } else {
    EXPECT_EQ(refused, 0u);
  }
  EXPECT_GT(served, 0u);
  EXPECT_EQ(resets, 0u);
  EXPECT_EQ(unanswered, 0u);
  EXPECT_EQ(refused + served, slowCount);
  EXPECT_EQ(checksWrong, 0) << "of " << checks;
  EXPECT_LT(slowestMs, checkTimeout.count());
  if (checkResidentMemory) {
    EXPECT_LE(hwm, requestBudgetKiB + 64 * 1024);
    const uint64_t after = waitForResidentAtMost(node->pid(), startRss + 16 * 1024, 10s);
    std::printf("node resident memory once they have gone: %llu KiB\n",
                static_cast<unsigned long long>(after));
    EXPECT_LE(after, startRss + 16 * 1024);
  }

  std::printf("checked at %.1f s\n",
              std::chrono::duration<double>(Clock::now() - attackStart).count());
  // Every stake made before and during the attack is still there: each can
  // be withdrawn whole.
  kept.clear();
  stakes.insert(stakes.end(), during.begin(), during.end());
  EXPECT_GT(during.size(), 0u);
  for (const Stake& s : stakes) {
    auto answer = e2e::Exchange(e2e_load::UnstakeRequest(s.address, s.amount));
    ASSERT_TRUE(answer) << s.address;
    EXPECT_EQ(answer->body, "Unstake successful") << s.address;
  }
  e2e_load::ExpectHealthy(*node);
  std::printf("done at %.1f s\n",
              std::chrono::duration<double>(Clock::now() - attackStart).count());
}

}  // namespace
}  // namespace e2e_faults
