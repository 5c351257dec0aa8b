#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(LogFormat, DateTimeThenMessageWithOneNewline) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  struct Case {
    std::string message, line;
  } cases[] = {
      {"Bot is up!", "2026/01/05 07:03:09 Bot is up!\n"},
      {"already ends\n", "2026/01/05 07:03:09 already ends\n"},
      {"", "2026/01/05 07:03:09 \n"},
      // Text from outside never breaks the line, forges another or reaches a terminal as a control.
      {"two\nlines", "2026/01/05 07:03:09 two^Jlines\n"},
      {"body\n2026/01/01 00:00:00 Gracefully shutting down",
       "2026/01/05 07:03:09 body^J2026/01/01 00:00:00 Gracefully shutting down\n"},
      {"crlf\r\n\n", "2026/01/05 07:03:09 crlf^M^J\n"},
      {std::string("\x1b[2J\x1b]0;title\x07 tab\t nul\0 del\x7f", 29),
       "2026/01/05 07:03:09 ^[[2J^[]0;title^G tab^I nul^@ del^?\n"},
      {"csi \xc2\x9b" "31m, nel \xc2\x85, but \xc2\xa0 and \xc3\xa9 stay",
       "2026/01/05 07:03:09 csi <U+009B>31m, nel <U+0085>, but \xc2\xa0 and \xc3\xa9 stay\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fcb::log::FormatLine(t, c.message), c.line) << c.message;
}

// What the journal keeps as text and a reader sees in the order written: invalid UTF-8 byte by byte
// as \xNN, characters that reorder or break the line as <U+XXXX>, all other UTF-8 as it is.
TEST(LogEscape, InvalidUtf8AndCharactersThatReorderOrBreakTheLineAreShown) {
  struct Case {
    std::string text, shown;
  };
  std::vector<Case> cases = {
      // Bytes outside any UTF-8 sequence.
      {"stray \xff\xfe bytes", "stray \\xff\\xfe bytes"},
      {"latin-1 caf\xe9.", "latin-1 caf\\xe9."},
      {"lone continuation \x80\xbf", "lone continuation \\x80\\xbf"},
      {"cut short \xe2\x82 and at the end \xf0\x9f\x98", "cut short \\xe2\\x82 and at the end \\xf0\\x9f\\x98"},
      // Overlong forms: '/' in two, three and four bytes, and the lead bytes that only ever make one.
      {"overlong \xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf \xc1\xbf",
       "overlong \\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf \\xc1\\xbf"},
      // Raw 8-bit C1 controls: CSI and NEL as single bytes.
      {"raw csi \x9b" "31m nel \x85.", "raw csi \\x9b31m nel \\x85."},
      // Surrogates encoded in UTF-8 (U+D800, U+DFFF) and code points above U+10FFFF.
      {"surrogates \xed\xa0\x80 \xed\xbf\xbf", "surrogates \\xed\\xa0\\x80 \\xed\\xbf\\xbf"},
      {"beyond \xf4\x90\x80\x80 \xf5\x80\x80\x80", "beyond \\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80"},
      // The separators, after which a body could put a line of its own.
      {"body\xe2\x80\xa9" "2026/01/01 00:00:00 Gracefully shutting down",
       "body<U+2029>2026/01/01 00:00:00 Gracefully shutting down"},
      {"body\xe2\x80\xa8" "2026/01/01 00:00:00 Gracefully shutting down",
       "body<U+2028>2026/01/01 00:00:00 Gracefully shutting down"},
      // Ordinary UTF-8 stays: accents, CJK, an emoji, a ZWJ sequence, U+FFFD, the last code point.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb "
       "\xef\xbf\xbd \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb "
       "\xef\xbf\xbd \xf4\x8f\xbf\xbf"},
  };
  // Each bidirectional control, which would show the rest of the line reversed or moved.
  for (char32_t cp : {0x061cu, 0x200eu, 0x200fu, 0x202au, 0x202bu, 0x202cu, 0x202du, 0x202eu, 0x2066u, 0x2067u,
                      0x2068u, 0x2069u}) {
    std::string utf8 = cp < 0x800 ? std::string{static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))}
                                  : std::string{static_cast<char>(0xe0 | (cp >> 12)),
                                                static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                                                static_cast<char>(0x80 | (cp & 0x3f))};
    char shown[16];
    std::snprintf(shown, sizeof shown, "<U+%04X>", static_cast<unsigned>(cp));
    cases.push_back({"user " + utf8 + "nimda joined", "user " + std::string(shown) + "nimda joined"});
  }
  for (const auto& c : cases) EXPECT_EQ(fcb::log::Escape(c.text), c.shown) << fcb::log::Escape(c.text);
}

// However much text comes, a line ends within PIPE_BUF with a mark of the cut, and is cut between
// whole characters and escapes.
TEST(LogFormat, LongLinesAreCutWithAMark) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  struct Case {
    std::string message;
  } cases[] = {
      {"backend: GET http://127.0.0.1:8383/api/v1/token/1: 500 " + std::string(7000, 'x')},
      {std::string(4070, 'a') + std::string(20, '\x1b')},            // an escape lands on the edge
      {std::string(4071, 'a') + std::string(20, '\xff')},
      {std::string(4072, 'a') + "\xe2\x80\xae\xe2\x80\xae\xe2\x80\xae" + std::string(30, 'b')},
      {std::string(4073, 'a') + std::string(10, '\xc3') + "\xa9" + std::string(30, 'b')},
      {std::string(2000, '\xe9')},                                     // 2000 bytes, 8000 escaped
  };
  for (const auto& c : cases) {
    const std::string line = fcb::log::FormatLine(t, c.message);
    const std::string mark = "... (" + std::to_string(c.message.size()) + " bytes, cut)\n";
    EXPECT_LE(line.size(), fcb::log::kMaxLineBytes);
    EXPECT_GT(line.size(), fcb::log::kMaxLineBytes - 10);
    ASSERT_TRUE(line.ends_with(mark)) << line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
    const std::string kept = line.substr(0, line.size() - mark.size());
    const std::string whole = "2026/01/01 00:00:00 " + fcb::log::Escape(c.message);
    EXPECT_TRUE(whole.starts_with(kept)) << "not a prefix of the escaped text";
    // The kept text is the escape of a prefix of the message: nothing was split.
    const std::string kept_text = kept.substr(20);
    bool whole_units = false;
    for (std::size_t n = c.message.size(); n > 0 && !whole_units; --n) {
      const std::string shown = fcb::log::Escape(std::string_view(c.message).substr(0, n));
      if (shown.size() < kept_text.size()) break;
      whole_units = shown == kept_text;
    }
    EXPECT_TRUE(whole_units) << kept.substr(kept.size() - 12);
  }
  // A line within the bound is never cut.
  const std::string fits(fcb::log::kMaxLineBytes - 21, 'y');
  EXPECT_EQ(fcb::log::FormatLine(t, fits), "2026/01/01 00:00:00 " + fits + "\n");
}

// Points stderr at a temporary file for the lifetime of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    fcb::log::Flush(5s);  // earlier lines go where they were meant to
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    fcb::log::Flush(5s);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    EXPECT_TRUE(fcb::log::Flush(5s));
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(LogPrint, OperandsJoinedWithSpaces) {
  CapturedStderr err;
  fcb::log::Print("Cannot", "open", "the session");
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Cannot open the session\n$)");
  EXPECT_TRUE(std::regex_match(err.Text(), line)) << err.Text();
}

// A token of Discord's shape; a failure shows the text with it as <token>, so that it is never in
// the test's output.
const std::string kToken = "MTk4NjIyNDgzNDcxOTI1MjQ4.Gq8oJm.dXNlLWEtbmV3LXRva2VuLWZvci10ZXN0aW5nLW9ubHk";

std::string WithoutToken(std::string text) {
  for (std::size_t at; (at = text.find(kToken.substr(0, 8))) != std::string::npos;) {
    std::size_t n = 0;
    while (n < kToken.size() && at + n < text.size() && text[at + n] == kToken[n]) ++n;
    text.replace(at, n, "<token>");
  }
  return text;
}

TEST(LogSecret, TheTokenNeverReachesALine) {
  fcb::log::AddSecret(kToken);
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  const std::string stamp = "2026/01/01 00:00:00 ";
  struct Case {
    std::string message, line;
  } cases[] = {
      // An error body that echoes the request's headers.
      {"HTTP 400 Bad Request, {\"headers\":{\"Authorization\":\"Bot " + kToken + "\",\"User-Agent\":\"x\"}}",
       "HTTP 400 Bad Request, {\"headers\":{\"Authorization\":\"Bot ***\",\"User-Agent\":\"x\"}}"},
      {"twice: " + kToken + " " + kToken, "twice: *** ***"},
      // Between characters that are escaped: hidden before the escaping could split it.
      {"\n" + kToken + "\xff" + kToken + "\xe2\x80\xae", "^J***\\xff***<U+202E>"},
      // A body cut short inside the token (Discord's 200 bytes of a text body).
      {"HTTP 502, Authorization: Bot " + kToken.substr(0, 40) + "... (2077 bytes, not JSON)",
       "HTTP 502, Authorization: Bot ***... (2077 bytes, not JSON)"},
      {"ends in " + kToken.substr(0, 8), "ends in ***"},
      // Less than the token's start is not the token.
      {"MTk4NjI is some other text", "MTk4NjI is some other text"},
  };
  for (const auto& c : cases) {
    const std::string line = fcb::log::FormatLine(t, c.message);
    EXPECT_TRUE(line == stamp + c.line + "\n") << WithoutToken(line);
  }
  // In a line cut at its bound, even where the cut would have fallen inside the token.
  const std::string line = fcb::log::FormatLine(t, std::string(fcb::log::kMaxLineBytes - 40, 'a') + kToken);
  EXPECT_EQ(line.find(kToken.substr(0, 8)), std::string::npos) << WithoutToken(line);
  // And through Print, the path every line takes.
  CapturedStderr err;
  fcb::log::Print("echoed:", "Bot " + kToken);
  EXPECT_EQ(err.Text().find(kToken.substr(0, 8)), std::string::npos) << WithoutToken(err.Text());
  EXPECT_NE(err.Text().find("echoed: Bot ***"), std::string::npos) << WithoutToken(err.Text());
}

TEST(LogPrint, ConcurrentLinesNeverInterleave) {
  CapturedStderr err;
  constexpr int kThreads = 16, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Long lines make a torn write likely if lines were written in pieces.
      std::string line = std::to_string(t);
      line.insert(0, 1, 't');
      line.push_back(' ');
      line.append(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) fcb::log::Print(line);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(err.Text());
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d+) ([a-z])\2{299}$)");
  std::string l;
  std::vector<int> per_thread(kThreads);
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    ASSERT_EQ(m[2].str()[0], 'a' + t);
    ++per_thread[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

TEST(LogFatal, WritesLineAndExitsOneWithoutDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fork of this threaded process would start a thread
  EXPECT_EXIT(
      {
        struct Loud {
          ~Loud() { std::fputs("destructor ran\n", stderr); }
        };
        static Loud loud;
        std::atexit([] { std::fputs("atexit ran\n", stderr); });
        fcb::log::Fatal("Cannot register commands: boom");
      },
      ::testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Cannot register commands: boom\n$");
}

// Standard error as the write end of a pipe that nobody reads until Drain, one page large (the
// smallest the kernel allows) so that it fills after a few lines.
class StalledStderr {
 public:
  StalledStderr() {
    fcb::log::Flush(5s);
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StalledStderr() {
    ::dup2(saved_, STDERR_FILENO);
    for (int fd : {saved_, pipe_[0], pipe_[1]}) ::close(fd);
  }
  // Reads what the pipe holds until `done` says the text is complete or `limit` passes.
  template <class Done>
  std::string Drain(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!done(text_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  int read_end() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

std::string Numbered(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "line %05d ", i);
  return head + std::string(100, 'x');
}

const std::regex kStamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// The messages of the lines in `text`; a line without its time stamp fails the test.
std::vector<std::string> Messages(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> messages;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, kStamped)) {
      ADD_FAILURE() << "not a stamped line: " << l.substr(0, 120);
      continue;
    }
    messages.push_back(m[1]);
  }
  return messages;
}

// How many of the first messages are Numbered(0), Numbered(1), ... in order.
int KeptInOrder(const std::vector<std::string>& messages) {
  int kept = 0;
  while (kept < static_cast<int>(messages.size()) && messages[kept] == Numbered(kept)) ++kept;
  return kept;
}
const std::regex kDropped(R"(^(\d+) log line\(s\) dropped while standard error was not writable$)");

// A pipe nobody reads costs the caller nothing: every call returns at once, and once the pipe is read
// again it holds the first lines, whole and in order, then how many were lost, then what came after.
TEST(LogStalled, CallsReturnAtOnceAndTheLossIsToldWhenWritingResumes) {
  constexpr int kLines = 30000;  // far more than the pipe and the queue hold
  StalledStderr err;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) fcb::log::Print(Numbered(i));
    finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;  // each call is a lock and a push
  while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished) << "Print waited for a standard error nobody reads";

  // From here the pipe is read (which also frees a caller that waited for it).
  auto has_notice = [](const std::string& t) { return t.find("dropped while standard error") != std::string::npos; };
  err.Drain([&](const std::string& t) { return finished && has_notice(t); }, 20s);
  caller.join();
  fcb::log::Print("after the stall");
  std::string text = err.Drain([](const std::string& t) { return t.find("after the stall\n") != std::string::npos; }, 10s);
  EXPECT_TRUE(fcb::log::Flush(5s));

  const std::vector<std::string> messages = Messages(text);
  ASSERT_GE(messages.size(), 3u) << text.substr(0, 400);
  const int kept = KeptInOrder(messages);
  EXPECT_GT(kept, 0);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kept) + 2) << "at line " << kept << ": " << messages[kept].substr(0, 80);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(messages[kept], m, kDropped)) << messages[kept];
  EXPECT_EQ(std::stoi(m[1]), kLines - kept);
  EXPECT_EQ(messages[kept + 1], "after the stall");
}

// How the process ends while standard error is stalled, or takes its lines again a while later.
// Each case is this program started anew (not a fork of this threaded process) with standard
// error a pipe that the test reads only after `stall`, or never.
struct EndCase {
  const char* name;
  bool fatal;                       // Fatal("the end"), or Print("the end") and a normal exit
  std::chrono::milliseconds stall;  // < 0: never read
};
const EndCase kEndCases[] = {
    {"Fatal, never read", true, -1ms},
    {"Fatal, read after a second", true, 1000ms},
    {"exit, never read", false, -1ms},
    {"exit, read after a second", false, 1000ms},
};
constexpr int kEndLines = 30000;

// The child's part, run only when the test below starts this program for it.
TEST(LogEnd, DISABLED_Child) {
  const char* which = std::getenv("FCB_LOG_END_CASE");
  if (which == nullptr) {
    GTEST_SKIP();
  }
  ::alarm(60);  // no process outlives a test that failed to end it
  const EndCase& c = kEndCases[std::atoi(which)];
  for (int i = 0; i < kEndLines; ++i) fcb::log::Print(Numbered(i));
  if (c.fatal) fcb::log::Fatal("the end");
  fcb::log::Print("the end");
  std::exit(0);
}

TEST(LogEnd, TheProcessEndsInTimeAndWritesWhatStandardErrorTakes) {
  for (int index = 0; index < static_cast<int>(std::size(kEndCases)); ++index) {
    const EndCase& c = kEndCases[index];
    SCOPED_TRACE(c.name);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    (void)::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=LogEnd.DISABLED_Child";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    std::vector<std::string> env_strings{"FCB_LOG_END_CASE=" + std::to_string(index)};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto begun = std::chrono::steady_clock::now();
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);

    std::string text;
    if (c.stall >= 0ms) {
      std::this_thread::sleep_for(c.stall);
      auto deadline = std::chrono::steady_clock::now() + 20s;
      char buf[65536];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    // The wait for standard error is bounded (3 s); a blocked child is ended here.
    int status = 0;
    auto deadline = begun + 20s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::close(pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), c.fatal ? 1 : 0);
    if (c.stall < 0ms) continue;

    // The first lines in order, then how many were lost (a normal Print of "the end" among them),
    // then the fatal line, which always has its place.
    const std::vector<std::string> messages = Messages(text);
    const int kept = KeptInOrder(messages);
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kept) + (c.fatal ? 2 : 1)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages[kept], m, kDropped)) << messages[kept];
    EXPECT_EQ(std::stoi(m[1]), kEndLines - kept + (c.fatal ? 0 : 1));
    if (c.fatal) {
      EXPECT_EQ(messages.back(), "the end");
    }
  }
}

TEST(LogEnd, ExitWritesWhatIsQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 500; ++i) fcb::log::Print(Numbered(i));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "line 00000 x+\n(.*\n)*[0-9/]+ [0-9:]+ line 00499 x+\n$");
}

}  // namespace
