/*
 * Starts a detached copy of the program, at the path given or else at the one the running
 * executable's link names. The copy is handed an entry that identifies this process. Failures come
 * back as errors, and nothing here ends the current process.
 */
#include "shell/restart.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "platform/file_identity.h"
#include "shell/shell_texts.h"
#include "shell/single_instance.h"
#include "shell/spawn.h"

namespace brindle {

Result<std::string> program_path(const std::string& exe_link) {
  char buf[PATH_MAX];
  const ssize_t len = ::readlink(exe_link.c_str(), buf, sizeof buf - 1);
  // readlink sets errno only when it returns -1, so an empty target is reported as EIO, not as a
  // stale errno.
  if (len <= 0) return err(ErrorCode::kIo, os_error_text(len < 0 ? errno : EIO));
  std::string path(buf, static_cast<size_t>(len));

  // Linux adds this suffix once the running file is unlinked, as when a new one replaces it:
  // "/opt/app (deleted)" becomes "/opt/app".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    // A program whose own name ends that way is still there, as the same file.
    struct stat running {}, named {};
    const bool own_name = ::stat(exe_link.c_str(), &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
                          same_inode(running, named);
    // A failed stat also lands here, so the suffix is cut unless both names reach the same file.
    if (!own_name) path.resize(path.size() - kDeleted.size());
  }
  return path;
}

Status start_detached_copy(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& program) {
  std::string path = program;
  if (path.empty()) {
    auto found = program_path();
    if (!found) return std::move(found).take_error();
    path = std::move(*found);
  }
  const std::string restarted_from =
      std::string(kRestartedFromEnv) + "=" + restarted_from_text(own_process_identity());
  Status started = spawn_detached(path, args, cwd, {restarted_from});
  if (!started) return err(started.code(), fill_text(kStartFailedText, path, started.error()));
  return ok_status();
}

}  // namespace brindle
