#include "shell/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace brindle {

namespace {

Error spawn_error(int errnum) {
  ErrorCode code = ErrorCode::kGeneric;
  if (errnum == ENOENT || errnum == ENOTDIR) code = ErrorCode::kNotFound;
  if (errnum == EACCES || errnum == EPERM) code = ErrorCode::kPermissionDenied;
  return err(code, os_error_text(errnum));
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The PATH search of execvp, done before fork so that the child only execs.
Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return spawn_error(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string search = env ? env : "/bin:/usr/bin";
  size_t begin = 0;
  while (begin <= search.size()) {
    size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    // An empty entry is the current folder, as for execvp.
    std::string candidate = end > begin ? search.substr(begin, end - begin) : std::string(".");
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  return spawn_error(ENOENT);
}

// Child side, between fork and exec: async-signal-safe calls only.
void close_descriptors_except(int keep, int max_fd) {
  auto close_span = [max_fd](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels before 5.9 lack close_range.
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
  };
  close_span(3, static_cast<unsigned>(keep) - 1);
  close_span(static_cast<unsigned>(keep) + 1, ~0U);
}

[[noreturn]] void report_and_exit(int report_fd, int errnum) {
  while (::write(report_fd, &errnum, sizeof errnum) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env) {
  auto path = resolve_program(program);
  if (!path) return std::move(path).take_error();

  // Everything the child needs is prepared before fork.
  std::vector<char*> argv;
  argv.push_back(path->data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& add : env) replaced |= std::string_view(add).substr(0, add.find('=')) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& add : env) envp.push_back(const_cast<char*>(add.c_str()));
  envp.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  rlimit files{};
  int max_fd = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < (1u << 20))
    max_fd = static_cast<int>(files.rlim_cur);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd report_read(ends[0]);
  UniqueFd report_write(ends[1]);
  // The child keeps this one descriptor above the standard three; it must
  // not be one of them when this process runs with one of those closed.
  if (report_write.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return spawn_error(errno);
    report_write = std::move(moved);
  }
  const int report = report_write.get();

  // No handler of this process may run in the child (the quit handlers write
  // to this process's own signal pipe): signals stay blocked until the child
  // has reset every action to its default.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // _Fork runs no fork handlers: the libraries of this process (the web
  // engine's among them) get no say, and the child only makes system calls.
  const pid_t child = ::_Fork();
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::_Fork();
    if (grandchild < 0) report_and_exit(report, errno);
    if (grandchild > 0) ::_exit(0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    close_descriptors_except(report, max_fd);
    if (dir != nullptr && ::chdir(dir) != 0) {
      // Start anyway, in the folder inherited.
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    report_and_exit(report, errno);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  report_write.reset();
  if (child < 0) return spawn_error(fork_errno);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == 0) return ok_status();
  if (got != static_cast<ssize_t>(sizeof failure)) return spawn_error(got < 0 ? errno : EIO);
  return spawn_error(failure);
}

}  // namespace brindle
