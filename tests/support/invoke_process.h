#pragma once
// One running brindle-invoke (or any line-protocol child) with pipes on its
// standard input and output, for the tests that drive the real dispatcher.
// Header-only: each test binary passes the program's path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace brindle::testing {

struct InvokeOptions {
  std::string program;                                      // the executable's path
  std::vector<std::string> args;                            // after argv[0]
  std::vector<std::string> unset;                           // removed from the child's environment
  std::vector<std::pair<std::string, std::string>> env;     // then set in the child
  std::string stderr_path;                                  // the child's standard error ("": inherited)
  bool skip_dialog_notices = false;                         // next() passes over {"dialog_shown":...}
  int line_timeout_ms = 30000;                              // next() gives up after this long without a line
  // The child's RLIMIT_FSIZE (ulimit -f), with SIGXFSZ at its default action
  // as a user's shell would start it; nullopt: inherited.
  std::optional<rlim_t> file_size_limit;
  // The child's RLIMIT_AS, so that a test of memory bounds that fails ends
  // in the child's own allocation failure, not in the machine's; nullopt:
  // inherited.
  std::optional<rlim_t> address_space_limit;
};

class InvokeProcess {
 public:
  explicit InvokeProcess(InvokeOptions options) : options_(std::move(options)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv_text{options_.program};
    for (const auto& a : options_.args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!options_.stderr_path.empty()) {
        const int e = ::open(options_.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(e, 2);
      }
      // Tests talk to services on loopback only.
      for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
      for (const auto& k : options_.unset) ::unsetenv(k.c_str());
      for (const auto& [k, v] : options_.env) ::setenv(k.c_str(), v.c_str(), 1);
      if (options_.file_size_limit) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{*options_.file_size_limit, *options_.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (options_.address_space_limit) {
        const rlimit limit{*options_.address_space_limit, *options_.address_space_limit};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~InvokeProcess() {
    if (pid_ > 0) kill9();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line; false when the child no longer reads.
  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // The next output line parsed, or null at end of output or after the timeout.
  Json next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        Json j = Json::parse(line);
        if (options_.skip_dialog_notices && j.is_object() && j.contains("dialog_shown")) continue;
        return j;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, options_.line_timeout_ms) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes standard input; the remaining output lines and the wait status.
  std::pair<std::vector<Json>, int> finish() {
    close_input();
    std::vector<Json> rest;
    for (Json j = next(); !j.is_null(); j = next()) rest.push_back(std::move(j));
    return {std::move(rest), reap()};
  }

  // Closes standard input and waits for the end; gives the wait status.
  int wait() {
    close_input();
    return reap();
  }

  void kill9() {
    ::kill(pid_, SIGKILL);
    reap();
  }

  std::string stderr_text() const {
    std::ifstream f(options_.stderr_path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

 private:
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  int reap() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  InvokeOptions options_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace brindle::testing
