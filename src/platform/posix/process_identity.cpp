#include "platform/process_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "common/unique_fd.h"

namespace brindle {
namespace {

// Reads a small /proc file. nullopt with errno set on failure.
std::optional<std::string> read_proc(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 8192) break;
  }
  return out;
}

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
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, start_ticks);
  mix(boot);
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
    if (j == i) break;
    ++token;
    std::string_view tok = rest.substr(i, j - i);
    if (token == 1) {
      if (tok.size() != 1) return std::nullopt;
      st.state = tok[0];
    } else if (token == 20) {
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), st.start_ticks);
      if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return std::nullopt;
      return st;
    }
    i = j;
  }
  return std::nullopt;
}

uint64_t identity_of(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_proc(path.c_str());
  const auto& boot = boot_id();
  if (!text || !boot) return 0;
  auto st = parse_proc_stat(*text);
  return st ? identity_from(*boot, st->start_ticks) : 0;
}

ProcessIdentity own_process_identity() {
  const auto pid = static_cast<uint32_t>(::getpid());
  return ProcessIdentity{pid, identity_of(pid)};
}

bool process_ended(uint32_t pid) {
  if (pid == 0 || pid > 0x400000u) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_proc(path.c_str());
  if (!text) return errno == ENOENT || errno == ESRCH;
  auto st = parse_proc_stat(*text);
  return st && (st->state == 'Z' || st->state == 'X' || st->state == 'x');
}

bool session_process_ended(uint32_t pid, uint64_t identity) {
  if (identity == 0) return false;
  // Ids above the kernel's limit cannot name a running process.
  if (pid == 0 || pid > 0x400000u) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_proc(path.c_str());
  if (!text) return errno == ENOENT || errno == ESRCH;
  const auto& boot = boot_id();
  auto st = parse_proc_stat(*text);
  if (!st || !boot) return false;
  if (st->state == 'Z' || st->state == 'X') return true;
  return identity_from(*boot, st->start_ticks) != identity;
}

}  // namespace brindle
