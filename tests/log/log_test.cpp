#include "log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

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
       "2026/01/05 07:03:09 csi ?31m, nel ?, but \xc2\xa0 and \xc3\xa9 stay\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fcb::log::FormatLine(t, c.message), c.line) << c.message;
}

// Points stderr at a temporary file for the lifetime of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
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

}  // namespace
