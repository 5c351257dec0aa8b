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

std::string FormatLine(const std::tm& local, std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) { WriteAll(Line(message)); }

void Fatal(std::string_view message) {
  WriteAll(Line(message));
  ::_exit(1);
}

}  // namespace fcb::log
