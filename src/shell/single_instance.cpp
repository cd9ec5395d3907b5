#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/os_error.h"
#include "platform/process_identity.h"

namespace brindle {

namespace {

// A folder only we can enter: not a link, owned by us, no access for others.
bool private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One attempt: connect, send the line, wait for "ok\n".
bool try_hand_over(const std::filesystem::path& socket_path, const std::string& line,
                   std::chrono::steady_clock::time_point deadline) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[16];
  while (got.size() < 3) {
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.compare(0, 3, "ok\n") == 0;
}

enum class LockTry { kTaken, kHeld, kFailed };

// One try at the lock without waiting; kFailed leaves errno set.
LockTry try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockTry::kTaken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockTry::kHeld : LockTry::kFailed;
  }
}

// The very process `who` still runs: its pid has that birth, and it is not a
// zombie. A pid that cannot be read counts as ended.
bool still_runs(const ProcessIdentity& who) {
  return identity_of(who.pid) == who.birth && !process_ended(who.pid);
}

// Decimal digits only, all of `text` (no sign, space or empty text), within 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::filesystem::path> instance_runtime_dir() {
  if (const char* env = std::getenv("XDG_RUNTIME_DIR"); env != nullptr && env[0] == '/') {
    std::filesystem::path dir(env);
    if (private_dir(dir)) return dir;
  }
  std::filesystem::path dir = "/tmp/brindle-runtime-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
  if (!private_dir(dir)) return err("runtime folder " + dir.string() + " is not private");
  return dir;
}

std::string instance_key(const std::string& identifier) {
  const char* env = std::getenv(kInstanceKeyEnv);
  if (env == nullptr || env[0] == '\0' || std::strlen(env) > 64) return identifier;
  for (const char* c = env; *c != '\0'; ++c) {
    const bool safe = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                      *c == '.' || *c == '-' || *c == '_';
    if (!safe) return identifier;
  }
  return env;
}

InstanceNames instance_names(const std::filesystem::path& dir, const std::string& key) {
  return InstanceNames{dir / (key + ".lock"), dir / (key + ".sock")};
}

std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  Json msg = Json::object();
  msg["args"] = args;
  msg["cwd"] = cwd;
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<HandOver> decode_hand_over(const std::string& line) {
  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return err("hand-over is not a JSON object");
  auto args = msg.find("args");
  auto cwd = msg.find("cwd");
  if (args == msg.end() || !args->is_array() || cwd == msg.end() || !cwd->is_string())
    return err("hand-over lacks args or cwd");
  HandOver out;
  for (const Json& a : *args) {
    if (!a.is_string()) return err("hand-over argument is not a text");
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

std::string restarted_from_text(const ProcessIdentity& who) {
  return std::to_string(who.pid) + ":" + std::to_string(who.birth);
}

std::optional<ProcessIdentity> take_restarted_from() {
  const char* env = std::getenv(kRestartedFromEnv);
  if (env == nullptr) return std::nullopt;
  const std::string text = env;
  ::unsetenv(kRestartedFromEnv);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::optional<uint64_t> pid = parse_decimal(std::string_view(text).substr(0, colon));
  const std::optional<uint64_t> birth = parse_decimal(std::string_view(text).substr(colon + 1));
  if (!pid || !birth || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX) || *birth == 0) return std::nullopt;
  const ProcessIdentity who{static_cast<uint32_t>(*pid), *birth};
  if (who.pid == static_cast<uint32_t>(::getpid()) || !still_runs(who)) return std::nullopt;
  return who;
}

Result<InstanceClaim> claim_instance(const InstanceNames& names, const std::vector<std::string>& args,
                                     const std::string& cwd, std::chrono::milliseconds timeout,
                                     std::optional<ProcessIdentity> predecessor,
                                     std::chrono::milliseconds predecessor_wait) {
  UniqueFd lock(::open(names.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return err("cannot open " + names.lock_path.string() + ": " + os_error_text(errno));
  auto primary = [&] {
    return InstanceClaim{InstanceOutcome::kPrimary, InstanceLock{std::move(lock), names.socket_path}};
  };
  auto lock_failed = [&](int error) {
    return err("cannot lock " + names.lock_path.string() + ": " + os_error_text(error));
  };

  const std::string line = encode_hand_over(args, cwd);
  LockTry got = try_lock(lock.get());
  // The process being replaced holds the lock through its teardown and has
  // stopped taking hand-overs before it started this one. The lock cannot
  // tell who holds it, though: the named process may be any live one (the
  // running instance itself, or one that never held the lock). So the wait
  // also tries the socket: an answer there comes from a live instance,
  // which takes this start at once.
  if (predecessor) {
    const auto until = std::chrono::steady_clock::now() + predecessor_wait;
    while (got == LockTry::kHeld && still_runs(*predecessor) && std::chrono::steady_clock::now() < until) {
      if (try_hand_over(names.socket_path, line, std::chrono::steady_clock::now() + timeout))
        return InstanceClaim{InstanceOutcome::kHandedOver, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = try_lock(lock.get());
    }
  }
  if (got == LockTry::kFailed) return lock_failed(errno);
  if (got == LockTry::kTaken) return primary();

  // Another instance runs. It may still be starting and not listen yet, so
  // keep trying until the deadline; if it ended meanwhile, take its place.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_hand_over(names.socket_path, line, deadline)) return InstanceClaim{InstanceOutcome::kHandedOver, {}};
    got = try_lock(lock.get());
    if (got == LockTry::kFailed) return lock_failed(errno);
    if (got == LockTry::kTaken) return primary();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return err("the running instance did not answer");
}

}  // namespace brindle
