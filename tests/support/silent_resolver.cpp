// silent_resolver PROGRAM [ARGS...]: runs PROGRAM where every name lookup
// waits without an answer, as behind a DNS server that has gone quiet. In new
// user, mount and network namespaces, /etc/resolv.conf names 127.0.0.1 with a
// long time-out, and a socket there takes every query and never answers.
// Exits 125 when the namespaces cannot be set up (the caller skips).
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCannotSetUp = 125;

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool fail(const char* what) {
  std::fprintf(stderr, "silent_resolver: %s: %s\n", what, std::strerror(errno));
  return false;
}

bool set_up() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return fail("id maps");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");

  const char* tmp = std::getenv("TMPDIR");
  std::string conf_path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/resolv.conf.XXXXXX";
  const int conf = ::mkstemp(conf_path.data());
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (conf < 0) return fail("resolv.conf");
  const bool written = ::write(conf, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(conf);
  // The mount keeps the file for as long as this namespace lives.
  const bool bound = written && ::mount(conf_path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const int saved = errno;
  ::unlink(conf_path.c_str());
  errno = saved;
  if (!bound) return fail("bind resolv.conf");

  const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) return fail("loopback");
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) return fail("loopback up");
  ::close(ctl);

  // Kept open across exec and never read: queries queue up unanswered.
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || ::bind(dns, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return fail("port 53");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: silent_resolver PROGRAM [ARGS...]\n");
    return 2;
  }
  if (!set_up()) return kCannotSetUp;
  ::execvp(argv[1], argv + 1);
  return fail("exec") ? 0 : 127;
}
