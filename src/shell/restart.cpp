#include "shell/restart.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace brindle {

Status start_detached_copy(const std::vector<std::string>& args, const std::string& cwd) {
  char exe[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return err(os_error_text(errno));
  exe[len] = '\0';

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> argv;
  argv.push_back(exe);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* dir = cwd.c_str();

  const pid_t child = ::fork();
  if (child < 0) return err(os_error_text(errno));
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::close_range(3, ~0U, 0);
    if (::chdir(dir) != 0) {
      // Start anyway; the program does not depend on its folder.
    }
    ::execv(exe, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return ok_status();
}

}  // namespace brindle
