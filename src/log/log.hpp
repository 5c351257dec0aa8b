#pragma once
// The process-wide logger: one line per call on standard error, prefixed with the local date and time
// of the call ("YYYY/MM/DD HH:MM:SS message"). There are no levels.
//
// A call only queues its line; one writer thread writes the lines in order, each whole in one
// write(2), so a standard error that stops taking data (a paused terminal, a pipe nobody reads, a
// stalled journal) never holds up the caller. The queue keeps at most 8192 lines and 2 MiB; lines
// logged while it is full are dropped, and once writing goes on a line says how many were lost.
// A normal exit (return from main, exit()) writes what is queued, waiting at most 3 s for it.

#include <chrono>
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

// Writes the line, after all lines logged before it, and ends the process with status 1: no
// destructors, no atexit handlers. When standard error takes nothing for 3 s, the process ends
// without the line rather than hang.
[[noreturn]] void Fatal(std::string_view message);

// Waits until every line logged before the call has been written, for at most `limit`; false when
// the time ran out.
bool Flush(std::chrono::milliseconds limit);

// The line exactly as Print writes it, for the given local time.
std::string FormatLine(const std::tm& local, std::string_view message);

// Text as it may be shown on a line of a terminal or the journal: control characters in caret
// notation (a line break as ^J, ESC as ^[, DEL as ^?) and a C1 control in UTF-8 as '?', so that
// no escape sequence reaches the terminal. Everything else is kept.
std::string Escape(std::string_view text);

}  // namespace fcb::log
