// config.yaml through libyaml's event parser: it follows the YAML grammar where yaml-cpp did not (an
// unclosed quote swallowed the rest of the file), marks every error with its line, and hands aliases
// over as events, so that this decoder, not the parser, decides that they are never expanded.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fcb::config {
namespace {

// Line numbers are 1-based, as an editor shows them; libyaml counts from 0.
std::size_t LineOf(const yaml_mark_t& mark) { return mark.line + 1; }

// A mistake in config.yaml and the line it is on.
struct Mistake {
  std::size_t line;  // 0: the text as a whole
  std::string text;
};

struct Node;

// One appearance of a node in the document: where it was written, or where an alias names it.
struct Ref {
  const Node* node = nullptr;
  std::size_t line = 0;
};

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping } kind;
  std::string text;        // a scalar's value
  std::vector<Ref> items;  // a list's entries; a mapping's keys and values in turn
};

const char* KindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Mapping: return "a mapping";
    case Node::Kind::Sequence: return "a list";
    case Node::Kind::Scalar: return "a scalar";
    default: return "a null value";
  }
}

// A key as an error shows it: quoted, control characters escaped, long ones cut short.
std::string QuoteKey(std::string_view key) {
  constexpr std::size_t kShown = 60;
  std::string q = "\"";
  for (std::size_t i = 0; i < key.size() && i < kShown; ++i) {
    unsigned char c = key[i];
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      q += hex;
    } else {
      q += static_cast<char>(c);
    }
  }
  q += '"';
  if (key.size() > kShown) q += " (cut short)";
  return q;
}

// YAML's null: an empty plain scalar (also one with only a tag), or ~ and the three spellings of null
// without a tag. Quoted or tagged text stays text.
bool IsNull(const yaml_event_t& e) {
  const auto& s = e.data.scalar;
  if (s.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view v(reinterpret_cast<const char*>(s.value), s.length);
  if (v.empty()) return true;
  return s.tag == nullptr && (v == "~" || v == "null" || v == "Null" || v == "NULL");
}

std::string_view Str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Where each line starts, for the checks that look at the text around an event.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The line (0-based, as libyaml counts them) without its line break; libyaml's breaks are
  // \n, \r\n and \r (and NEL, LS, PS, which no config.yaml holds).
  std::string_view Get(std::size_t line) {
    Index();
    if (line >= starts_.size()) return {};
    std::size_t end = line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
    std::string_view l = text_.substr(starts_[line], end - starts_[line]);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    return l;
  }

  // The line (1-based) that holds the byte at offset.
  std::size_t LineAt(std::size_t offset) {
    Index();
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

 private:
  void Index() {
    if (!starts_.empty()) return;
    starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
      if (text_[i] == '\n' || text_[i] == '\r') starts_.push_back(i + 1);
    }
  }

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// The character at a mark (libyaml counts columns in characters).
std::string_view CharAt(Lines& lines, const yaml_mark_t& mark) {
  std::string_view line = lines.Get(mark.line);
  std::size_t pos = 0;
  for (std::size_t col = 0; col < mark.column && pos < line.size(); ++col) {
    ++pos;
    while (pos < line.size() && (static_cast<unsigned char>(line[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos < line.size() ? line.substr(pos, 1) : std::string_view{};
}

// libyaml's own texts name the grammar's terms; the common mistakes get plainer words.
Mistake SyntaxError(const yaml_parser_t& p, Lines& lines) {
  const std::string_view problem = p.problem ? p.problem : "syntax error";
  const std::string_view context = p.context ? p.context : "";
  const std::size_t line = LineOf(p.problem_mark);
  const std::size_t context_line = LineOf(p.context_mark);
  const std::string column = " (column " + std::to_string(p.problem_mark.column + 1) + ")";
  switch (p.error) {
    case YAML_MEMORY_ERROR: return {0, "out of memory while parsing"};
    case YAML_READER_ERROR: {
      // The reader knows only the byte offset.
      const std::size_t at = lines.LineAt(p.problem_offset);
      char value[16] = "";
      if (p.problem_value >= 0) std::snprintf(value, sizeof value, "0x%02X", p.problem_value);
      if (problem == "control characters are not allowed")
        return {at, std::string(p.problem_value == 0 ? "a NUL byte" : "a control character") + " (" + value +
                        "), which a YAML file may not hold; write it as an escape inside double quotes"};
      return {at, "not valid UTF-8 (" + std::string(problem) + (*value ? std::string(" ") + value : "") +
                      "); save the file as UTF-8"};
    }
    default: break;
  }
  if (context == "while scanning a quoted scalar") {
    if (problem == "found unexpected end of stream")
      return {context_line, "a quoted scalar starts here and is never closed (the file ends first)"};
    if (problem == "found unexpected document indicator")
      return {context_line, "a quoted scalar starts here and is not closed before the document marker at line " +
                                std::to_string(line)};
  }
  if (problem == "found unknown escape character" || problem == "did not find expected hexdecimal number")
    return {line, "an unknown escape sequence in a double-quoted scalar" + column +
                      "; a backslash is written \\\\, or use single quotes"};
  if (problem.find("tab") != std::string_view::npos || CharAt(lines, p.problem_mark) == "\t")
    return {line, "found a tab character where indentation is expected" + column + "; indent with spaces"};
  if (problem == "found character that cannot start any token")
    return {line, "found a character that cannot start a value" + column + "; quote the value"};
  if (problem == "mapping values are not allowed in this context")
    return {line, "a ': ' where no mapping may start" + column + "; quote a value that holds ': '"};
  if (problem == "did not find expected key" && context == "while parsing a block mapping")
    return {line, "found something other than the next key of the mapping that starts at line " +
                      std::to_string(context_line) + column + "; check the indentation and the quotes"};
  std::string out = std::string(problem) + column;
  if (!context.empty()) {
    out += ", " + std::string(context);
    if (context_line != line) out += " that starts at line " + std::to_string(context_line);
  }
  return {line, std::move(out)};
}

class Parser {
 public:
  Parser() { ready_ = yaml_parser_initialize(&p_) != 0; }
  ~Parser() {
    if (ready_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_;
  bool ready_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { Clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }
  void Clear() {
    if (held_) yaml_event_delete(&e_);
    held_ = false;
  }
  void Hold() { held_ = true; }

 private:
  yaml_event_t e_{};
  bool held_ = false;
};

// Builds the first document's nodes from libyaml's events. An alias becomes a second reference to
// its anchored node, never a copy; an anchor is usable only once its node is complete, so no node
// contains itself. Each mapping's keys are checked for repeats once, where it is written.
class Builder {
 public:
  std::vector<Mistake> errors;

  // The document's root (no node for an empty stream), or the syntax error that ends the parse.
  std::expected<Ref, Mistake> Build(std::string_view text, const ConfigLimits& limits) {
    Parser parser;
    if (!parser.ready()) return std::unexpected(Mistake{0, "out of memory while parsing"});
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Lines lines(text);
    Event event;
    for (;;) {
      event.Clear();
      if (!yaml_parser_parse(parser.get(), event.get())) return std::unexpected(SyntaxError(*parser.get(), lines));
      event.Hold();
      const yaml_event_t& e = *event;
      const std::size_t line = LineOf(e.start_mark);
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT: return root_;
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(std::string(Str(e.data.alias.anchor)));
          if (it == anchors_.end())
            return std::unexpected(Mistake{line, "the alias *" + std::string(Str(e.data.alias.anchor)).substr(0, 60) +
                                                   " names no anchor defined before it"});
          Add(Ref{it->second, line});
          break;
        }
        case YAML_SCALAR_EVENT: {
          if (auto runs = RunsOut(e, lines, parser.get()->encoding)) return std::unexpected(*runs);
          Node& n = nodes_.emplace_back(Node{IsNull(e) ? Node::Kind::Null : Node::Kind::Scalar});
          if (n.kind == Node::Kind::Scalar)
            n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          Anchor(e.data.scalar.anchor, n);
          Add(Ref{&n, line});
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (open_.size() >= limits.max_depth)
            return std::unexpected(
                Mistake{line, "nested deeper than " + std::to_string(limits.max_depth) + " mappings and lists"});
          bool mapping = e.type == YAML_MAPPING_START_EVENT;
          Node& n = nodes_.emplace_back(Node{mapping ? Node::Kind::Mapping : Node::Kind::Sequence});
          const yaml_char_t* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
          bool block = mapping ? e.data.mapping_start.style != YAML_FLOW_MAPPING_STYLE
                               : e.data.sequence_start.style != YAML_FLOW_SEQUENCE_STYLE;
          open_.push_back(Open{&n, std::string(Str(anchor)), line, e.start_mark.column, block});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Open o = std::move(open_.back());
          open_.pop_back();
          if (o.node->kind == Node::Kind::Mapping) CheckDuplicates(*o.node);
          if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
          Add(Ref{o.node, o.line});
          break;
        }
        default: break;  // the stream's and the document's start
      }
    }
  }

 private:
  struct Open {
    Node* node;
    std::string anchor;
    std::size_t line;
    std::size_t column;  // of a block collection's entries
    bool block;
  };

  // A quoted scalar in a block collection may go on over several lines, but each one indented
  // under the collection's entries. A line back at their indentation means the closing quote is
  // missing and the scalar has swallowed the lines after it; libyaml would take them as its text.
  std::optional<Mistake> RunsOut(const yaml_event_t& e, Lines& lines, yaml_encoding_t encoding) const {
    const auto style = e.data.scalar.style;
    if (style != YAML_DOUBLE_QUOTED_SCALAR_STYLE && style != YAML_SINGLE_QUOTED_SCALAR_STYLE) return std::nullopt;
    if (open_.empty() || !open_.back().block || encoding != YAML_UTF8_ENCODING) return std::nullopt;
    for (std::size_t l = e.start_mark.line + 1; l <= e.end_mark.line; ++l) {
      std::string_view text = lines.Get(l);
      std::size_t indent = text.find_first_not_of(' ');
      if (indent == std::string_view::npos || text.find_first_not_of(" \t") == std::string_view::npos) continue;
      if (indent <= open_.back().column)
        return Mistake{LineOf(e.start_mark), "a quoted scalar starts here and runs on into line " + std::to_string(l + 1) +
                                               ", which is not indented under it; is its closing quote missing?"};
    }
    return std::nullopt;
  }

  void Add(Ref ref) {
    if (open_.empty()) root_ = ref;
    else open_.back().node->items.push_back(ref);
  }

  void Anchor(const yaml_char_t* name, const Node& n) {
    if (name) anchors_[std::string(Str(name))] = &n;
  }

  // A key given twice in any mapping is an error, whether or not the bot reads that mapping.
  void CheckDuplicates(const Node& map) {
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
      const Ref& key = map.items[i];
      if (key.node->kind != Node::Kind::Scalar) continue;
      auto [it, fresh] = first.emplace(key.node->text, key.line);
      if (!fresh)
        errors.push_back({key.line, "mapping key " + QuoteKey(key.node->text) + " already defined at line " +
                                        std::to_string(it->second)});
    }
  }

  std::deque<Node> nodes_;  // stable addresses for the references
  std::vector<Open> open_;
  std::unordered_map<std::string, const Node*> anchors_;
  Ref root_;
};

class FieldReader {
 public:
  std::vector<Mistake>& errors;

  // Calls visit(key, value) for each pair whose key is a scalar, the first of a repeated key only
  // (the repeat was reported already). A value of the wrong kind is an error; null keeps the zero value.
  template <class Visit>
  void Mapping(const Ref& ref, std::string_view what, Visit&& visit) {
    if (!ref.node || ref.node->kind == Node::Kind::Null) return;
    if (ref.node->kind != Node::Kind::Mapping) {
      errors.push_back({ref.line, std::string(KindName(*ref.node)) + " where the mapping " + std::string(what) +
                                      " is expected"});
      return;
    }
    const auto& items = ref.node->items;
    std::unordered_set<std::string_view> done;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].node->kind != Node::Kind::Scalar) continue;
      const std::string& key = items[i].node->text;
      if (done.insert(key).second) visit(key, items[i + 1]);
    }
  }

  void String(const Ref& ref, std::string_view key, std::string& out) {
    if (ref.node->kind == Node::Kind::Null) return;
    if (ref.node->kind != Node::Kind::Scalar) {
      errors.push_back({ref.line, std::string(KindName(*ref.node)) + " where the string " + std::string(key) +
                                      " is expected"});
      return;
    }
    out = ref.node->text;
  }
};

std::string Format(const Mistake& e) {
  return e.line ? "line " + std::to_string(e.line) + ": " + e.text : e.text;
}

std::expected<Config, std::string> Decode(std::string_view yaml, const ConfigLimits& limits) {
  if (yaml.size() > limits.max_bytes)
    return std::unexpected("the text is " + std::to_string(yaml.size()) + " bytes, more than the " +
                           std::to_string(limits.max_bytes) + " a config.yaml may have");
  Builder b;
  auto root = b.Build(yaml, limits);
  if (!root) return std::unexpected(Format(root.error()));

  YAMLFile file;
  FieldReader d{b.errors};
  d.Mapping(*root, "of the file", [&](std::string_view key, const Ref& value) {
    if (key != "config") return;
    d.Mapping(value, "config", [&](std::string_view field, const Ref& v) {
      if (field == "STEAM_KEY") d.String(v, field, file.Config.STEAM_KEY);
      else if (field == "DISCORD_TOKEN") d.String(v, field, file.Config.DISCORD_TOKEN);
    });
  });
  if (b.errors.empty()) return file.Config;

  // Repeats are found where a mapping ends, kinds afterwards: sort them into the file's order.
  std::stable_sort(b.errors.begin(), b.errors.end(), [](const Mistake& x, const Mistake& y) { return x.line < y.line; });
  std::string text;
  for (const auto& e : b.errors) {
    if (!text.empty()) text += '\n';
    text += Format(e);
  }
  return std::unexpected(std::move(text));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string NotRegular(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

std::string TooLarge(std::size_t size, std::size_t cap) {
  return "is " + std::to_string(size) + " bytes, more than the " + std::to_string(cap) + " (" +
         std::to_string(cap >> 20) + " MiB) a config.yaml may have";
}

// The file's bytes, or one line naming the file and the cause.
std::expected<std::string, std::string> ReadRegularFile(const std::string& path, std::size_t cap, struct stat& st) {
  // stat first, so that a FIFO or a device is never even opened (opening one can block or act).
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": " + NotRegular(st.st_mode));
  if (static_cast<std::size_t>(st.st_size) > cap) return std::unexpected(path + ": " + TooLarge(st.st_size, cap));

  // Non-blocking and checked again: the name may have been replaced since the stat.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": " + NotRegular(st.st_mode));

  // One byte more than the cap tells a file that grew since the stat.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > cap) return std::unexpected(path + ": " + TooLarge(got, cap));
      text.resize(std::min(cap + 1, text.size() * 2));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// True when the file read is the service's credential of that name: the same inode.
bool IsCredential(const struct stat& read) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') return false;
  struct stat st {};
  const std::string path = std::string(dir) + "/config.yaml";
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == read.st_dev && st.st_ino == read.st_ino;
}

}  // namespace

std::string ModeWarning(std::string_view path, unsigned mode) {
  mode &= 0777;
  if ((mode & 077) == 0) return {};
  const char* open_to = (mode & 004)   ? "readable by others"
                        : (mode & 040) ? "readable by its group"
                        : (mode & 002) ? "writable by others"
                        : (mode & 020) ? "writable by its group"
                                       : "open to its group or others";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  const std::string name(path);
  return name + " is " + open_to + " (mode " + octal + "); it holds the bot token: chmod 600 " + name;
}

std::expected<Config, std::string> DecodeConfig(std::string_view yaml, const ConfigLimits& limits) {
  try {
    return Decode(yaml, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory while decoding");
  }
}

std::expected<Config, std::string> ReadConfig(std::string* warning) {
  const std::string path(kConfigPath);
  const ConfigLimits limits;
  std::expected<std::string, std::string> text;
  struct stat st {};
  try {
    text = ReadRegularFile(path, limits.max_bytes, st);
  } catch (const std::bad_alloc&) {
    return std::unexpected(path + ": out of memory while reading");
  }
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = DecodeConfig(*text, limits);
  if (!config) {
    // Name the file on every line, so each one stands on its own in the log.
    std::string named = path + ": ";
    for (char c : config.error()) {
      named += c;
      if (c == '\n') named += path + ": ";
    }
    return std::unexpected(std::move(named));
  }
  if (warning != nullptr) *warning = IsCredential(st) ? std::string() : ModeWarning(path, st.st_mode);
  return config;
}

}  // namespace fcb::config
