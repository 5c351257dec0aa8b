#pragma once
// config.yaml files that are no config at all, or cost a naive reader minutes or gigabytes: made at
// run time by the reader's tests and the binary's.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fcb::test {

// Ten levels of anchors, each list naming the one before nine times: 500 bytes, 9^10 scalars when
// expanded.
inline std::string AliasBomb() {
  std::string s = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) s += (j ? ", *a" : "*a") + std::to_string(i - 1);
    s += "]\n";
  }
  return s;
}

// A file of exactly size bytes that is one comment.
inline std::string CommentOf(std::size_t size) { return "#" + std::string(size - 2, 'x') + "\n"; }

// Distinct keys "k0: v" ... filling at most size bytes: one mapping as wide as a file may be.
inline std::string KeysOf(std::size_t size) {
  std::string s;
  for (std::size_t i = 0;; ++i) {
    std::string line = "k" + std::to_string(i) + ": v\n";
    if (s.size() + line.size() > size) return s;
    s += line;
  }
}

enum class Kind { Text, SymlinkToText, Directory, SymlinkToDirectory, Fifo, SymlinkToDevZero };

// Makes path as kind; text is the content of a Text file or of the file a SymlinkToText names.
inline void Make(const std::filesystem::path& path, Kind kind, const std::string& text = {}) {
  namespace fs = std::filesystem;
  switch (kind) {
    case Kind::Text: std::ofstream(path, std::ios::binary) << text; break;
    case Kind::SymlinkToText:
      std::ofstream(path.parent_path() / "real-file", std::ios::binary) << text;
      fs::create_symlink("real-file", path);
      break;
    case Kind::Directory: fs::create_directory(path); break;
    case Kind::SymlinkToDirectory:
      fs::create_directory(path.parent_path() / "real-dir");
      fs::create_directory_symlink("real-dir", path);
      break;
    case Kind::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      break;
    case Kind::SymlinkToDevZero: fs::create_symlink("/dev/zero", path); break;
  }
}

}  // namespace fcb::test
