/*
 * Stamps a message with the local time, escapes it and writes it to standard error. Print and
 * Fatal take the same path through Line, FormatLine and WriteAll; Fatal then ends the process.
 * FormatLine adds its newline after Escape has run, so that one alone reaches the output as a real
 * line break.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace fcb::log {
namespace {

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken stderr.
    }
    // A write may take only part of the text; the rest goes out on the next turn.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatLine(local, message);
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '^';
      // ESC is 0x1b, and 0x1b + 0x40 gives 0x5b, '['. DEL would leave ASCII that way, hence its
      // own case.
      out += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // a C1 control (CSI among them) in UTF-8
      // Skips the second byte, which would otherwise follow the '?' as a stray UTF-8 continuation
      // byte.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatLine(const std::tm& local, std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // One line ending goes as it is; any other is part of the text.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line(stamp, static_cast<size_t>(n));
  line += Escape(message);
  line += '\n';
  return line;
}

void Print(std::string_view message) { WriteAll(Line(message)); }

void Fatal(std::string_view message) {
  WriteAll(Line(message));
  ::_exit(1);
}

}  // namespace fcb::log
