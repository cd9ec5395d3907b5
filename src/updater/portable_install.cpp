#include "updater/portable_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

Error failed(int errnum) {
  return err(errnum == ENOSPC || errnum == EFBIG ? ErrorCode::kTooLarge : ErrorCode::kIo,
             fill_text(kInstallFailed, os_error_text(errnum)));
}

std::string staging_prefix(const std::string& base) { return "." + base + ".new-"; }

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random_bytes(buf.data(), buf.size());
  std::string out;
  char two[3];
  for (unsigned char b : buf) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

struct SplitPath {
  std::string parent;
  std::string base;
};

std::optional<SplitPath> split(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const size_t slash = d.rfind('/');
  if (slash == std::string::npos || slash + 1 >= d.size()) return std::nullopt;
  return SplitPath{slash == 0 ? "/" : d.substr(0, slash), d.substr(slash + 1)};
}

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  if (DIR* d = fdopendir(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0))) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// The first entry of the current folder that the new tree lacks ("" when
// none): any name directly in the folder, and any folder deeper down. Files
// below the top may go (a release drops what it no longer needs); a foreign
// folder or top-level name means the folder holds more than the program.
// Links are never followed.
std::string foreign_entry(int old_fd, int new_fd, const std::string& rel) {
  for (const auto& name : names_in(old_fd)) {
    struct stat os {}, ns {};
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (fstatat(old_fd, name.c_str(), &os, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(os.st_mode);
    if (!is_dir && !rel.empty()) continue;
    if (fstatat(new_fd, name.c_str(), &ns, AT_SYMLINK_NOFOLLOW) != 0) return path;
    if (!is_dir) continue;
    if (!S_ISDIR(ns.st_mode)) return path;
    UniqueFd o(openat(old_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd n(openat(new_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!o || !n) return path;
    if (std::string f = foreign_entry(o.get(), n.get(), path); !f.empty()) return f;
  }
  return {};
}

}  // namespace

Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ok_status() : failed(errno);
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name.c_str(), 0) == 0 ? ok_status() : failed(errno);
  {
    UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return failed(errno);
    std::vector<std::string> names;
    {
      DIR* d = fdopendir(fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
      if (d == nullptr) return failed(errno);
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    for (const auto& n : names)
      if (Status s = remove_tree_at(sub.get(), n); !s) return s;
  }
  return unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? ok_status() : failed(errno);
}

Status install_portable(int archive_fd, const std::string& program_dir, const InstallOptions& options) {
  const auto path = split(program_dir);
  if (!path) return failed(EINVAL);
  UniqueFd parent(open(path->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return failed(errno);
  const std::string staging = staging_prefix(path->base) + random_hex(8);
  if (mkdirat(parent.get(), staging.c_str(), 0755) != 0) return failed(errno);
  if (options.after_step) options.after_step(InstallStep::kStagingCreated);

  auto abandon = [&](Error e) -> Status {
    (void)remove_tree_at(parent.get(), staging);
    return e;
  };
  {
    UniqueFd dest(openat(parent.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest) return abandon(failed(errno));
    if (Status s = unpack_tarball(archive_fd, dest.get(), options.limits); !s) return abandon(std::move(s).take_error());
    struct stat st {};
    if (fstatat(dest.get(), options.program_relative_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
      return abandon(err(ErrorCode::kCorrupt, kNoProgramInUpdate));
    // The folder is swapped whole and its old content removed after the next
    // start: anything in it that the new version does not bring would be
    // lost, so a folder that holds more than the program is never replaced.
    UniqueFd current(openat(parent.get(), path->base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return abandon(failed(errno));
    if (std::string foreign = foreign_entry(current.get(), dest.get(), ""); !foreign.empty())
      return abandon(err(ErrorCode::kTargetExists, fill_text(kForeignEntry, foreign)));
  }
  if (fsync(parent.get()) != 0) return abandon(failed(errno));
  if (options.after_step) options.after_step(InstallStep::kUnpacked);

  if (renameat2(parent.get(), staging.c_str(), parent.get(), path->base.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(failed(errno));
  // From here on the new version is installed; what follows only tidies up,
  // and finish_portable_update() redoes it after a crash.
  fsync(parent.get());
  if (options.after_step) options.after_step(InstallStep::kSwapped);

  const std::string previous = path->base + kPreviousSuffix;
  (void)remove_tree_at(parent.get(), previous);
  if (renameat2(parent.get(), staging.c_str(), parent.get(), previous.c_str(), RENAME_NOREPLACE) == 0)
    fsync(parent.get());
  if (options.after_step) options.after_step(InstallStep::kPreviousKept);
  return ok_status();
}

void finish_portable_update(const std::string& program_dir) {
  const auto path = split(program_dir);
  if (!path) return;
  UniqueFd parent(open(path->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  std::vector<std::string> leftovers{path->base + kPreviousSuffix};
  if (DIR* d = fdopendir(fcntl(parent.get(), F_DUPFD_CLOEXEC, 0))) {
    const std::string prefix = staging_prefix(path->base);
    while (dirent* e = readdir(d))
      if (std::string_view(e->d_name).starts_with(prefix)) leftovers.emplace_back(e->d_name);
    closedir(d);
  }
  for (const auto& name : leftovers) (void)remove_tree_at(parent.get(), name);
  fsync(parent.get());
}

}  // namespace brindle::updater
