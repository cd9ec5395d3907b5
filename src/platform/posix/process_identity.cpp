/*
 * Turns a pid into a number that tells a reused id from the original process, by hashing its start
 * time together with the boot id. Reads go through read_proc, parse_proc_stat extracts state and
 * start time, and identity_from hashes. On failure the reason travels in errno, not in the return
 * value, so callers must look at errno before making another call that could change it.
 */
#include "platform/process_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "common/unique_fd.h"
#include "platform/file_util.h"

namespace brindle {
namespace {

// Reads a small /proc file. nullopt with errno set on failure.
std::optional<std::string> read_proc(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  if (const int e = read_small_file(fd.get(), 8192, out); e != 0) {
    errno = e;
    return std::nullopt;
  }
  return out;
}

// Read on first use and kept for the life of the process, a failed read included.
const std::optional<std::string>& boot_id() {
  static const std::optional<std::string> id = [] {
    auto text = read_proc("/proc/sys/kernel/random/boot_id");
    if (text) {
      while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
      if (text->empty()) text.reset();
    }
    return text;
  }();
  return id;
}

}  // namespace

uint64_t identity_from(std::string_view boot, uint64_t start_ticks) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, start_ticks);
  mix(boot);
  // Without the separator, boot "a1" with ticks 23 and boot "a12" with ticks 3 would hash the same
  // bytes.
  mix(":");
  mix(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  return h == 0 ? 1 : h;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStat st;
  // Token 1 after ')' is field 3 (state); field 22 (start time) is token 20.
  size_t token = 0, i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    // An empty token means the end of the text or a line feed; reaching it before token 20 makes
    // the parse fail.
    if (j == i) break;
    ++token;
    std::string_view tok = rest.substr(i, j - i);
    if (token == 1) {
      if (tok.size() != 1) return std::nullopt;
      st.state = tok[0];
    } else if (token == 20) {
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), st.start_ticks);
      // The whole token must be a number: "12x" converts to 12 but stops early, and is refused.
      if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return std::nullopt;
      return st;
    }
    i = j;
  }
  return std::nullopt;
}

namespace {

// What /proc/<pid>/stat says of process `pid`: nullopt with errno set when it
// cannot be read (ENOENT or ESRCH: there is no such process), or with errno
// 0 when it cannot be parsed. Ids above the kernel's limit name no process.
std::optional<ProcStat> read_proc_stat(uint32_t pid) {
  if (pid == 0 || pid > 0x400000u) {
    errno = ESRCH;
    return std::nullopt;
  }
  auto text = read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // A parse failure sets no errno, so a stale ENOENT left here would make gone() report a live
  // process as ended.
  errno = 0;
  return parse_proc_stat(*text);
}

bool gone(int errnum) { return errnum == ENOENT || errnum == ESRCH; }
bool zombie(const ProcStat& st) { return st.state == 'Z' || st.state == 'X' || st.state == 'x'; }

}  // namespace

uint64_t identity_of(uint32_t pid) {
  const auto st = read_proc_stat(pid);
  const auto& boot = boot_id();
  return st && boot ? identity_from(*boot, st->start_ticks) : 0;
}

ProcessIdentity own_process_identity() {
  const auto pid = static_cast<uint32_t>(::getpid());
  return ProcessIdentity{pid, identity_of(pid)};
}

bool process_ended(uint32_t pid) {
  const auto st = read_proc_stat(pid);
  if (!st) return gone(errno);
  return zombie(*st);
}

bool session_process_ended(uint32_t pid, uint64_t identity) {
  if (identity == 0) return false;
  const auto st = read_proc_stat(pid);
  if (!st) return gone(errno);
  // Tested before the identity, since a zombie keeps its start time and would still match.
  if (zombie(*st)) return true;
  const auto& boot = boot_id();
  return boot && identity_from(*boot, st->start_ticks) != identity;
}

}  // namespace brindle
