#pragma once
// The process-wide logger: one line per call on standard error, prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS message"). Each line goes out in one write(2), so lines of concurrent threads
// never mix. There are no levels.

#include <ctime>
#include <string>
#include <string_view>

namespace fcb::log {

// Writes one line. A newline is added unless the message already ends in one. Line breaks and other
// control characters inside the message are escaped (Escape), so that text from outside, such as
// an error body, can neither break the line nor forge one, nor act on a terminal.
void Print(std::string_view message);

// Several operands are joined with single spaces, like one message.
template <class... Rest>
void Print(std::string_view first, const Rest&... rest) {
  std::string joined(first);
  ((joined += ' ', joined += std::string_view(rest)), ...);
  Print(std::string_view(joined));
}

// Writes the line and ends the process at once with status 1: no destructors, no atexit handlers.
[[noreturn]] void Fatal(std::string_view message);

// The line exactly as Print writes it, for the given local time.
std::string FormatLine(const std::tm& local, std::string_view message);

// Text as it may be shown on a line of a terminal or the journal: control characters in caret
// notation (a line break as ^J, ESC as ^[, DEL as ^?) and a C1 control in UTF-8 as '?', so that
// no escape sequence reaches the terminal. Everything else is kept.
std::string Escape(std::string_view text);

}  // namespace fcb::log
