#include "updater/tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "platform/file_util.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxMetaBytes = 1 << 20;  // pax and GNU long-name records
constexpr int kMaxLinkHops = 40;             // as the kernel's own bound

Error damaged(const std::string& why) { return err(ErrorCode::kCorrupt, fill_text(kTarDamaged, why)); }
Error unsafe(const std::string& name) { return err(ErrorCode::kUnsafeArchive, fill_text(kTarUnsafeEntry, name)); }
Error write_failed(const std::string& name, int errnum) {
  return err(errnum == ENOSPC || errnum == EFBIG ? ErrorCode::kTooLarge : ErrorCode::kIo,
             fill_text(kTarWriteFailed, name, os_error_text(errnum)));
}

class GzReader {
 public:
  explicit GzReader(int fd) {
    const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd >= 0) gz_ = gzdopen(dup_fd, "rb");
    if (gz_ == nullptr && dup_fd >= 0) ::close(dup_fd);
  }
  ~GzReader() {
    if (gz_ != nullptr) gzclose(gz_);
  }
  bool valid() const { return gz_ != nullptr; }
  // Reads exactly n bytes; false on a short or damaged stream.
  bool read_exact(char* out, size_t n) {
    while (n > 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1 << 20));
      const int got = gzread(gz_, out, chunk);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  gzFile gz_ = nullptr;
};

std::optional<uint64_t> parse_number(const char* field, size_t len) {
  if (static_cast<unsigned char>(field[0]) & 0x80) {  // base-256
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool any = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < len; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

// A name field or record less the NULs that end it. A NUL inside is kept so
// that the entry is refused: readers that stop at the first NUL and readers
// that do not would make different names of it.
std::string text_of(std::string bytes) {
  bytes.erase(bytes.find_last_not_of('\0') + 1);
  return bytes;
}
std::string text_of(const char* field, size_t len) { return text_of(std::string(field, len)); }

// A name as shown in an error, cut at a NUL.
std::string shown(const std::string& name) { return name.substr(0, name.find('\0')); }

bool checksum_ok(const char* h) {
  auto stored = parse_number(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *stored;
}

// Parses "LEN key=value\n" records; takes the keys this reader uses.
bool parse_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link,
               std::optional<uint64_t>& size) {
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    uint64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      len = len * 10 + static_cast<uint64_t>(data[i] - '0');
      if (len > data.size()) return false;
    }
    if (len <= sp + 1 || data[len - 1] != '\n') return false;
    const std::string_view rec = data.substr(sp + 1, len - sp - 2);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "linkpath") link = std::string(value);
    if (key == "size") {
      uint64_t d = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || d > (UINT64_MAX - 9) / 10) return false;
        d = d * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value.empty()) return false;
      size = d;
    }
    data.remove_prefix(len);
  }
  return true;
}

std::vector<std::string> names_of(std::string_view path) {
  const auto names = path_names(path);
  return {names.begin(), names.end()};
}

// An entry's name as components, "." left out. nullopt for absolute names
// and any "..".
std::optional<std::vector<std::string>> components(const std::string& name) {
  const auto names = relative_path_names(name);
  if (name.empty() || !names) return std::nullopt;
  return std::vector<std::string>(names->begin(), names->end());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

class Unpacker {
 public:
  Unpacker(int dest_fd, const UnpackLimits& limits) : dest_fd_(dest_fd), limits_(limits) {}

  Status run(GzReader& in) {
    char header[kBlock];
    std::optional<std::string> long_path, long_link;
    std::optional<uint64_t> pax_size;
    bool zero_block_seen = false;
    while (true) {
      if (!in.read_exact(header, kBlock)) return damaged("unexpected end of archive");
      if (std::all_of(header, header + kBlock, [](char c) { return c == 0; })) {
        if (zero_block_seen) break;
        zero_block_seen = true;
        continue;
      }
      if (zero_block_seen) return damaged("data after an end block");
      if (!checksum_ok(header)) return damaged("bad header checksum");
      if (++entries_ > limits_.max_entries) return err(ErrorCode::kTooLarge, kTarTooLarge);
      auto size = parse_number(header + 124, 12);
      if (!size) return damaged("bad size field");
      const char type = header[156];
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (*size > kMaxMetaBytes) return damaged("oversized metadata record");
        std::string data(*size, '\0');
        if (!read_padded(in, data.data(), *size)) return damaged("unexpected end of archive");
        if (type == 'x' && !parse_pax(data, long_path, long_link, pax_size)) return damaged("bad pax record");
        if (type == 'L') long_path = text_of(std::move(data));
        if (type == 'K') long_link = text_of(std::move(data));
        continue;  // 'g' records carry nothing this reader uses
      }
      std::string name = long_path ? *long_path : ustar_name(header);
      const std::string link = long_link ? *long_link : text_of(header + 157, 100);
      const uint64_t entry_size = pax_size.value_or(*size);
      long_path.reset();
      long_link.reset();
      pax_size.reset();
      if (Status s = entry(in, type, name, link, entry_size, parse_number(header + 100, 8).value_or(0644)); !s)
        return s;
    }
    return sync_folders();
  }

 private:
  // The prefix field is POSIX ustar's alone; GNU headers keep other fields
  // there and carry long names in records of their own.
  static std::string ustar_name(const char* h) {
    std::string name = text_of(h, 100);
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
      const std::string prefix = text_of(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    return name;
  }

  bool read_padded(GzReader& in, char* out, uint64_t size) {
    if (size > 0 && !in.read_exact(out, size)) return false;
    return skip(in, (kBlock - size % kBlock) % kBlock);
  }
  static bool skip(GzReader& in, uint64_t n) {
    char buf[kBlock];
    while (n > 0) {
      const size_t step = std::min<uint64_t>(n, kBlock);
      if (!in.read_exact(buf, step)) return false;
      n -= step;
    }
    return true;
  }

  Status entry(GzReader& in, char type, const std::string& name, const std::string& link, uint64_t size,
               uint64_t mode) {
    if (name.find('\0') != std::string::npos) return unsafe(shown(name));
    if (name.size() > limits_.max_name_bytes) return err(ErrorCode::kTooLarge, kTarTooLarge);
    // Readers differ on whether the size of an entry that is no regular file
    // counts data blocks, so such an entry would be read differently by
    // another tool: refused.
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular && size != 0) return damaged(fill_text("{} carries data", name));
    auto parts = components(name);
    if (!parts || parts->empty()) return unsafe(name);
    if (top_.empty()) top_ = (*parts)[0];
    if ((*parts)[0] != top_) return unsafe(name);
    parts->erase(parts->begin());
    if (parts->size() > limits_.max_depth) return err(ErrorCode::kTooLarge, kTarTooLarge);
    if (parts->empty()) {
      return type == '5' ? ok_status() : unsafe(name);
    }
    const std::string leaf = parts->back();
    parts->pop_back();
    auto parent = open_parent(*parts, name);
    if (!parent) return std::move(parent).take_error();
    const int pfd = *parent;
    switch (type) {
      case '5':
        if (mkdirat(pfd, leaf.c_str(), 0755) != 0) return write_failed(name, errno);
        parts->push_back(leaf);
        folders_.push_back(*parts);
        return ok_status();
      case '2':
        if (link.find('\0') != std::string::npos || !link_stays_inside(*parts, link)) return unsafe(name);
        if (symlinkat(link.c_str(), pfd, leaf.c_str()) != 0) return write_failed(name, errno);
        return ok_status();
      case '0':
      case '\0':
      case '7':
        return write_file(in, pfd, leaf, name, size, mode);
      default:
        return unsafe(name);
    }
  }

  // Whether a link in the folder `link_dir` (components below the root) to
  // `target` stays inside the tree. The target is resolved one component at
  // a time through the tree as unpacked so far, following the links met
  // there, at most kMaxLinkHops of them, so that a loop is refused.
  //
  // Entries are never replaced, so what resolves now resolves the same later.
  // A name not unpacked yet may still become a link, though: past it only
  // names that descend are allowed, which no later link (itself checked
  // here) can turn upward.
  bool link_stays_inside(const std::vector<std::string>& link_dir, const std::string& target) const {
    if (target.empty() || target[0] == '/' || target.size() >= PATH_MAX) return false;
    std::vector<std::string> at = link_dir;  // where resolution stands, below the root
    UniqueFd here;                           // open on `at` while `at` is unchanged
    const auto parts = names_of(target);
    std::deque<std::string> todo(parts.begin(), parts.end());
    int hops = 0;
    while (!todo.empty()) {
      const std::string part = std::move(todo.front());
      todo.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        if (at.empty()) return false;
        at.pop_back();
        here.reset();
        continue;
      }
      if (!here) here.reset(open_beneath(dest_fd_, joined(at), O_RDONLY | O_DIRECTORY));
      if (!here) return false;
      struct stat st;
      if (fstatat(here.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && std::find(todo.begin(), todo.end(), "..") == todo.end();
      if (S_ISDIR(st.st_mode)) {
        at.push_back(part);
        here.reset();
      } else if (S_ISLNK(st.st_mode)) {
        if (++hops > kMaxLinkHops) return false;
        char inner[PATH_MAX];
        const ssize_t n = readlinkat(here.get(), part.c_str(), inner, sizeof inner);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof inner || inner[0] == '/') return false;
        const auto inner_parts = names_of(std::string_view(inner, static_cast<size_t>(n)));
        todo.insert(todo.begin(), inner_parts.begin(), inner_parts.end());
      } else if (!todo.empty()) {
        return false;  // a path through a file leads nowhere
      }
    }
    return true;
  }

  // The folder below the root that holds an entry, open without following a
  // link anywhere. Entries come grouped by folder, so the previous entry's
  // folder is kept and most entries open nothing.
  Result<int> open_parent(const std::vector<std::string>& dirs, const std::string& name) {
    if (dirs.empty()) return dest_fd_;
    if (parent_fd_ && dirs == parent_dirs_) return parent_fd_.get();
    parent_fd_.reset(open_beneath(dest_fd_, joined(dirs), O_RDONLY | O_DIRECTORY));
    if (!parent_fd_) {
      parent_dirs_.clear();
      // A link in the way reads as ELOOP or ENOTDIR: the archive tries to
      // write through it.
      if (errno == ELOOP || errno == ENOTDIR) return unsafe(name);
      return write_failed(name, errno);
    }
    parent_dirs_ = dirs;
    return parent_fd_.get();
  }

  Status write_file(GzReader& in, int pfd, const std::string& leaf, const std::string& name, uint64_t size,
                    uint64_t mode) {
    // Checked before adding, so that no declared size, however near 2^64,
    // can wrap the total; a size above what is left is refused before any
    // byte of it is read or written.
    if (size > limits_.max_total_bytes - total_) return err(ErrorCode::kTooLarge, kTarTooLarge);
    total_ += size;
    // Only the owner's execute intent is kept; nothing set-id or world-writable.
    const mode_t perm = (mode & 0100) ? 0755 : 0644;
    UniqueFd out(openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (!out) return write_failed(name, errno);
    std::vector<char> buf(1 << 16);
    uint64_t left = size;
    while (left > 0) {
      const size_t step = std::min<uint64_t>(left, buf.size());
      if (!in.read_exact(buf.data(), step)) return damaged("unexpected end of archive");
      if (const int e = write_all(out.get(), buf.data(), step); e != 0) return write_failed(name, e);
      left -= step;
    }
    if (fsync(out.get()) != 0) return write_failed(name, errno);
    return skip(in, (kBlock - size % kBlock) % kBlock) ? ok_status() : damaged("unexpected end of archive");
  }

  // Deepest first, so each folder's entry is durable in its parent after the
  // folder itself.
  Status sync_folders() {
    parent_fd_.reset();
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const std::string shown_name = joined(*it);
      UniqueFd fd(open_beneath(dest_fd_, shown_name, O_RDONLY | O_DIRECTORY));
      if (!fd) return errno == ELOOP || errno == ENOTDIR ? unsafe(shown_name) : write_failed(shown_name, errno);
      if (fsync(fd.get()) != 0) return write_failed(shown_name, errno);
    }
    if (fsync(dest_fd_) != 0) return write_failed(".", errno);
    return ok_status();
  }

  int dest_fd_;
  UnpackLimits limits_;
  std::string top_;
  uint64_t entries_ = 0;
  uint64_t total_ = 0;  // never above limits_.max_total_bytes
  std::vector<std::vector<std::string>> folders_;
  std::vector<std::string> parent_dirs_;  // the folder parent_fd_ is open on
  UniqueFd parent_fd_;
};

}  // namespace

Status unpack_tarball(int archive_fd, int dest_dir_fd, const UnpackLimits& limits) {
  GzReader in(archive_fd);
  if (!in.valid()) return damaged("cannot read the archive");
  Unpacker unpacker(dest_dir_fd, limits);
  return unpacker.run(in);
}

}  // namespace brindle::updater
