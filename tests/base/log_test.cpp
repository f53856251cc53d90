#include "base/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using testing_support::LogCapture;

// Drops the "YYYY/MM/DD HH:MM:SS " prefix after checking its shape.
std::string message(const std::string& entry) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(entry, prefix)) << entry;
  return entry.substr(20);
}

TEST(LogTest, EntryIsDateTimeMessageAndOneLineFeed) {
  LogCapture log;
  base::Log("Starting Relay Chain API server...");
  base::Log("already ends\n");
  base::Log("");
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(message(log.entries[0]), "Starting Relay Chain API server...\n");
  EXPECT_EQ(message(log.entries[1]), "already ends\n");
  EXPECT_EQ(message(log.entries[2]), "\n");
}

TEST(LogTest, EntryUsesLocalTime) {
  LogCapture log;
  time_t before = ::time(nullptr);
  base::Log("x");
  struct tm local {};
  ::localtime_r(&before, &local);
  char expected[32];
  ::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M", &local);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].substr(0, 16), expected);  // minutes: no race with the clock
}

TEST(LogTest, TextArgumentsCannotForgeEntries) {
  LogCapture log;
  base::Logf("Minting {} tokens to {}", 5, std::string("A\n2026/01/01 00:00:00 Mint successful"));
  base::Logf("Claiming rewards for {}: {}", "a\rb\tc\x01\x7f", std::string_view("[]"));
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(message(log.entries[0]),
            "Minting 5 tokens to A\\n2026/01/01 00:00:00 Mint successful\n");
  EXPECT_EQ(message(log.entries[1]), "Claiming rewards for a\\rb\\tc\\x01\\x7f: []\n");
  EXPECT_EQ(base::EscapeLogText("plain text, \xc3\xa9 and \\n stay"),
            "plain text, \xc3\xa9 and \\n stay");
  // C1 controls in UTF-8 (NEL, CSI) too, byte by byte; a no-break space,
  // whose lead byte is the same, and a stray byte stay.
  EXPECT_EQ(base::EscapeLogText("a\xc2\x85"
                                "b\xc2\x9b"
                                "2J\xc2\xa0\x85\xc2"),
            "a\\xc2\\x85b\\xc2\\x9b2J\xc2\xa0\x85\xc2");
}

// Plain texts are copied as they are, texts with a control character escaped
// whole; the control character may sit anywhere, in the text's 8-byte words
// or in its tail.
TEST(LogTest, EscapesControlCharacterAtAnyPosition) {
  LogCapture log;
  const std::string plain = "abcdefghijklmnopq";  // 17 bytes: two words and a tail
  const char controls[] = {'\x00', '\x01', '\x1f', '\x7f', '\n'};
  const char others[] = {' ', '~', '\x80', '\xff', '!'};
  for (size_t pos = 0; pos < plain.size(); ++pos) {
    // A two-byte C1 control, also across an 8-byte word, and a letter of
    // the same lead byte.
    if (pos + 1 < plain.size()) {
      std::string c1 = plain;
      c1.replace(pos, 2, "\xc2\x85");
      base::Logf("{}", c1);
      EXPECT_NE(message(log.entries.back()), c1 + "\n") << pos;
      std::string letter = plain;
      letter.replace(pos, 2, "\xc2\xa0");
      base::Logf("{}", letter);
      EXPECT_EQ(message(log.entries.back()), letter + "\n") << pos;
    }
    for (char c : controls) {
      std::string text = plain;
      text[pos] = c;
      base::Logf("{}", text);
      ASSERT_EQ(message(log.entries.back()), base::EscapeLogText(text) + "\n");
      EXPECT_NE(base::EscapeLogText(text), text) << pos;
    }
    for (char c : others) {
      std::string text = plain;
      text[pos] = c;
      base::Logf("{}", text);
      EXPECT_EQ(message(log.entries.back()), text + "\n") << pos << " " << int(c);
    }
  }
}

TEST(LogTest, ConcurrentEntriesNeverMix) {
  LogCapture log;
  constexpr int threadCount = 4;
  constexpr int entriesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < entriesPerThread; ++i)
        base::Logf("thread {} entry {} {}", t, i, std::string(64, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(log.entries.size(), size_t{threadCount * entriesPerThread});
  static const std::regex whole(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d entry \d+ x{64}\n$)");
  for (const auto& e : log.entries) EXPECT_TRUE(std::regex_match(e, whole)) << e;
}

// Entries written together (a batch, or those that waited for a loop's
// flush) go out in one write; when standard error fails part-way through it
// (a full disk, here the file size limit), the entries it took whole count
// as written, the one it cut and those after it as failed.
TEST(LogDeathTest, OnlyEntriesNotWrittenWholeCountAsFailed) {
  // Five entries of 28 bytes ("YYYY/MM/DD HH:MM:SS entry N\n"), 140 bytes.
  struct Case {
    rlim_t fileLimit;
    int failed;
  };
  for (const Case c : {Case{0, 5}, Case{10, 5}, Case{84, 2}, Case{100, 2}, Case{140, 0}}) {
    EXPECT_EXIT(
        {
          std::FILE* file = std::tmpfile();
          if (file == nullptr || ::dup2(::fileno(file), STDERR_FILENO) < 0) std::_Exit(100);
          ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
          rlimit limit{};
          limit.rlim_cur = limit.rlim_max = c.fileLimit;
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(101);
          const uint64_t before = base::FailedLogWrites();
          std::mutex mu;
          std::unique_lock lock(mu);
          base::LogBatch batch;
          for (int i = 0; i < 5; ++i) batch.Logf("entry {}", i);
          batch.WriteReleasing(lock);
          std::_Exit(static_cast<int>(base::FailedLogWrites() - before));
        },
        ::testing::ExitedWithCode(c.failed), "")
        << "file size limit " << c.fileLimit;
  }
}

// Standard output and standard error may be one pipe (2>&1, a journal). An
// entry longer than the pipe holds goes out in pieces as the reader takes
// them; a text written beside the log waits for the entry's end, where it
// used to land between two of its pieces.
TEST(LogDeathTest, TextWrittenBesideTheLogNeverLandsInsideAnEntry) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) std::_Exit(100);
        const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
        const std::string entryText(4 * static_cast<size_t>(capacity), 'x');
        std::thread logger([&entryText] { base::Log(entryText); });
        // The pipe is full: the entry's write has begun and waits for the reader.
        for (int queued = 0; ::ioctl(ends[0], FIONREAD, &queued) == 0 && queued < capacity;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::thread beside([&ends] { (void)base::WriteBesideLog(ends[1], "status\n"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A slow reader: each piece it takes makes room for whichever writer comes first.
        const size_t total = 20 + entryText.size() + 1 + 7;
        std::string got;
        char piece[4096];
        while (got.size() < total) {
          const ssize_t n = ::read(ends[0], piece, sizeof piece);
          if (n <= 0) std::_Exit(101);
          got.append(piece, static_cast<size_t>(n));
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        logger.join();
        beside.join();
        std::_Exit(got.find("status\n") == total - 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A batch hands over its entries in the order they were made, each finished
// as Logf finishes one, and only once the caller's lock is free.
TEST(LogBatchTest, WritesItsEntriesInOrderAfterReleasingTheCallersLock) {
  std::mutex callerMu;
  std::vector<std::string> entries;
  std::vector<bool> callerLockFree;
  base::SetLogSink([&](std::string_view entry) {
    entries.emplace_back(entry);
    const bool free = callerMu.try_lock();
    if (free) callerMu.unlock();
    callerLockFree.push_back(free);
  });
  std::unique_lock lock(callerMu);
  base::LogBatch batch;
  batch.Logf("Claiming rewards for {}: {}", "a\nb", "[]");
  batch.Logf("already ends\n");
  batch.Logf("{} and {}", 1, 2);
  EXPECT_TRUE(entries.empty());
  batch.WriteReleasing(lock);
  base::SetLogSink({});

  EXPECT_FALSE(lock.owns_lock());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(message(entries[0]), "Claiming rewards for a\\nb: []\n");
  EXPECT_EQ(message(entries[1]), "already ends\n");
  EXPECT_EQ(message(entries[2]), "1 and 2\n");
  EXPECT_EQ(callerLockFree, std::vector<bool>(3, true));
}

// A waiting thread's entries keep their place among everyone's: they go out
// with the next entry of a thread that does not wait, at a flush, at an entry
// too long to wait, or when the waiting ends. One flush is asked for at a
// time.
TEST(DeferLogWritesTest, WaitingEntriesKeepTheirPlaceInTheLog) {
  LogCapture log;
  int asked = 0;
  const std::string longText(64 * 1024, 'x');
  {
    base::DeferLogWrites deferred([&asked] { ++asked; });
    base::Log("a");
    std::mutex mu;
    std::unique_lock lock(mu);
    base::LogBatch batch;
    batch.Logf("b");
    batch.Logf("c");
    batch.WriteReleasing(lock);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(asked, 1);

    std::thread([] { base::Log("d"); }).join();
    base::Log("e");
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(asked, 1);  // the flush asked for has not run yet
    base::FlushLog();
    base::Log("f");
    EXPECT_EQ(asked, 2);
    base::Log(longText);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", longText}));
    base::Log("g");
  }
  EXPECT_EQ(log.Messages().back(), "g");
  base::Log("h");  // this thread no longer waits
  EXPECT_EQ(log.Messages().back(), "h");
  EXPECT_EQ(asked, 2);  // the flush asked for by "f" had not run when "g" came
}

TEST(DeferLogWritesTest, EntriesAreWrittenAtOnceWhenNoFlushCanBeAskedFor) {
  LogCapture log;
  base::DeferLogWrites deferred([] { throw std::bad_alloc(); });  // no memory to post it
  base::Log("a");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"a"}));
  base::Log("b");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
