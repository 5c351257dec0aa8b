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
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace fcb::log {

// Writes one line. A newline is added unless the message already ends in one. Secrets are hidden
// (AddSecret), and line breaks, other control characters and invalid UTF-8 inside the message are
// escaped (Escape), so that text from outside, such as an error body, can neither break the line nor
// forge one, nor act on a terminal; an overlong line is cut (kMaxLineBytes).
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

// Hides a secret (the bot token) from every line logged from now on: before a line is escaped and
// queued, each appearance of the secret, and each run of at least its first 8 characters (an error
// body cut short may end inside it), becomes "***". Given once at start, before anything that could
// carry the secret is logged; several secrets may be given.
void AddSecret(std::string_view secret);

// At most this many bytes a line, time stamp and newline included: a longer line is cut and marked
// "... (N bytes, cut)" with the size of its message. Above anything the bot itself writes (an error
// with Discord's JSON body at its 2000-byte cap and the request's route), and within PIPE_BUF, so
// that even a pipe takes each line in one piece.
inline constexpr std::size_t kMaxLineBytes = 4096;

// The line exactly as Print writes it, for the given local time: secrets hidden, then escaped, then
// cut to kMaxLineBytes.
std::string FormatLine(const std::tm& local, std::string_view message);

// Text as it may be shown on a line of a terminal or the journal, so that no escape sequence reaches
// the terminal, nothing reorders or breaks what a reader sees, and the journal keeps the line as
// text (it stores a line with invalid UTF-8 as a blob):
// - C0 controls and DEL in caret notation (a line break as ^J, ESC as ^[, DEL as ^?);
// - each byte that is not part of valid UTF-8 (a stray 8-bit byte, an overlong form, a surrogate,
//   a code point above U+10FFFF, a sequence cut short) as \xNN, in lowercase hex;
// - the C1 controls (U+0080-U+009F), the bidirectional controls (U+061C, U+200E, U+200F,
//   U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators (U+2028, U+2029) as
//   <U+XXXX>.
// Everything else, all other UTF-8 (accents, emoji) among it, is kept.
std::string Escape(std::string_view text);

// Text as a line of the log would show it, for another place that shows it (the service's status):
// secrets hidden, then escaped; not cut.
std::string Shown(std::string_view text);

}  // namespace fcb::log
