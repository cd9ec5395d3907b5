#include "updater/portable_install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "common/app_dirs.h"
#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "platform/file_util.h"
#include "updater/install_record.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

// A list this long would name millions of files; a larger one is not a list.
constexpr size_t kMaxReleaseFilesBytes = size_t{16} << 20;

Error failed(int errnum) {
  return err(errnum == ENOSPC || errnum == EFBIG ? ErrorCode::kTooLarge : ErrorCode::kIo,
             fill_text(kInstallFailed, os_error_text(errnum)));
}

std::string staging_prefix(const std::string& base) { return "." + base + ".new-"; }

// The names an install gives what it leaves beside the program folder `base`.
bool leftover_of(const std::string& base, const std::string& name) {
  return name == base + kPreviousSuffix || name.starts_with(staging_prefix(base));
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random_bytes(buf.data(), buf.size());
  return lower_hex(buf.data(), buf.size());
}

// The program folder's parent and its name; nothing for "/" or a relative path.
std::optional<PathParts> split(const std::string& dir) {
  auto parts = split_last_name(without_trailing_slashes(dir));
  if (!parts || parts->name.empty()) return std::nullopt;
  return parts;
}

// The running release's list of what it ships, read without following a
// link anywhere below the program folder.
Result<std::set<std::string>> read_release_files(int program_fd, const std::string& program_dir) {
  const std::string_view rel = kReleaseFilesPath;
  auto no_list = [&] {
    return err(ErrorCode::kTargetExists, fill_text(kNoReleaseList, program_dir + "/" + kReleaseFilesPath));
  };
  UniqueFd dir;
  int at = program_fd;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string name(rel.substr(start, slash - start));
    dir.reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? no_list() : failed(errno);
    at = dir.get();
  }
  const std::string leaf(rel.substr(start));
  UniqueFd file(::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errno == ENOENT || errno == ELOOP ? no_list() : failed(errno);
  std::string text;
  if (const int e = read_small_file(file.get(), kMaxReleaseFilesBytes, text); e != 0)
    return e == EINVAL ? no_list() : failed(e);
  std::set<std::string> listed;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    if (nl > from) listed.insert(text.substr(from, nl - from));
    from = nl + 1;
  }
  return listed;
}

// The first entry of the current tree (names in byte order at each level,
// links as themselves) that the running release does not list and the new
// tree does not hold, into `found`; left empty when there is none. `new_fd`
// is -1 below a name the new tree does not hold as a folder. Returns 0 or
// the errno of a look into the current tree that failed.
int unknown_entry(int old_fd, int new_fd, const std::string& rel, const std::set<std::string>& listed,
                  std::string& found) {
  std::vector<std::string> names;
  if (const int e = list_folder(old_fd, names); e != 0) return e;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat os {}, ns {};
    if (::fstatat(old_fd, name.c_str(), &os, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    const bool in_new = new_fd >= 0 && ::fstatat(new_fd, name.c_str(), &ns, AT_SYMLINK_NOFOLLOW) == 0;
    if (!in_new && !listed.contains(path)) {
      found = path;
      return 0;
    }
    if (!S_ISDIR(os.st_mode)) continue;
    UniqueFd old_sub(::openat(old_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!old_sub) return errno;
    UniqueFd new_sub;
    if (in_new && S_ISDIR(ns.st_mode))
      new_sub.reset(::openat(new_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (const int e = unknown_entry(old_sub.get(), new_sub ? new_sub.get() : -1, path, listed, found);
        e != 0 || !found.empty())
      return e;
  }
  return 0;
}

enum class Removal { kGone, kNotOurs, kFailed };

// Removes the recorded folder `e` from `parent_fd` while the name still is
// that folder. Its contents go through its own descriptor, so a folder put
// under the name meanwhile is never descended into; then the emptied name.
Removal remove_recorded(int parent_fd, const RecordedEntry& e) {
  const char* name = e.name.c_str();
  if (!e.identity) {
    // Recorded before it was made, and a crash kept its identity out of the
    // record. Nothing is put into a staging folder before its identity is
    // recorded, so only an empty folder can be ours.
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Removal::kGone;
    return errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ? Removal::kNotOurs : Removal::kFailed;
  }
  struct stat found {}, opened {};
  if (::fstatat(parent_fd, name, &found, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Removal::kGone : Removal::kFailed;
  if (!S_ISDIR(found.st_mode)) return Removal::kNotOurs;
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Removal::kGone;
    return errno == ELOOP || errno == ENOTDIR ? Removal::kNotOurs : Removal::kFailed;
  }
  if (::fstat(fd.get(), &opened) != 0) return Removal::kFailed;
  if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino || folder_identity(fd.get()) != e.identity)
    return Removal::kNotOurs;
  std::vector<std::string> names;
  if (list_folder(fd.get(), names) != 0) return Removal::kFailed;
  for (const auto& n : names)
    if (remove_tree_at(fd.get(), n) != 0) return Removal::kFailed;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? Removal::kGone : Removal::kFailed;
}

// Brings the record's lines for what was left beside the program folder
// `base` in line with the disk: the entries `remove` picks are removed (while
// they are the recorded folders); every other line is kept while its entry is
// still the recorded one. Lines for other folders are left as they are.
template <class Pick>
void settle(InstallRecord& record, int parent_fd, const FileIdentity& parent_id, const std::string& base,
            Pick remove) {
  std::vector<RecordedEntry> kept;
  for (const auto& e : record.entries()) {
    if (e.parent != parent_id || !leftover_of(base, e.name)) {
      kept.push_back(e);
    } else if (remove(e.name)) {
      if (remove_recorded(parent_fd, e) == Removal::kFailed) kept.push_back(e);
    } else {
      struct stat st {};
      const bool still = e.identity ? folder_identity_at(parent_fd, e.name) == e.identity
                                    : ::fstatat(parent_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (still) kept.push_back(e);
    }
  }
  ::fsync(parent_fd);
  // A line kept for an entry that is gone names nothing; it goes next time.
  if (kept != record.entries()) (void)record.save(std::move(kept));
}

}  // namespace

std::string default_record_dir() {
  auto local = local_app_dir();
  return local ? (*local / "updates").string() : std::string();
}

Status install_portable(int archive_fd, const std::string& program_dir, const InstallOptions& options) {
  const auto path = split(program_dir);
  if (!path) return failed(EINVAL);
  const std::string record_dir = options.record_dir.empty() ? default_record_dir() : options.record_dir;
  if (record_dir.empty()) return err(ErrorCode::kIo, fill_text(kUpdateFolderFailed, "no state folder"));
  auto record = InstallRecord::open(record_dir, true);
  if (!record) return std::move(record).take_error();

  UniqueFd parent(::open(path->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return failed(errno);
  const auto parent_id = folder_identity(parent.get());
  if (!parent_id) return failed(EIO);
  UniqueFd current(::openat(parent.get(), path->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return failed(errno);
  const auto old_id = folder_identity(current.get());
  if (!old_id) return failed(EIO);
  // Without the list, a file of the user's below the top could not be told
  // from one the release dropped: such a copy is not replaced.
  auto listed = read_release_files(current.get(), program_dir);
  if (!listed) return std::move(listed).take_error();

  // An older previous version is replaced below; it must be the one an
  // install made, never a folder of the user's under that name.
  const std::string previous = path->name + kPreviousSuffix;
  struct stat st {};
  if (::fstatat(parent.get(), previous.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const auto id = folder_identity_at(parent.get(), previous);
    if (!id || !record->holds(*parent_id, previous, *id))
      return err(ErrorCode::kTargetExists, fill_text(kForeignPrevious, path->beside(previous)));
  } else if (errno != ENOENT) {
    return failed(errno);
  }

  // The staging folder is recorded before it exists, and identified in the
  // record before anything is put into it.
  const std::string staging = staging_prefix(path->name) + random_hex(8);
  auto lines = record->entries();
  lines.push_back({*parent_id, staging, std::nullopt});
  if (Status s = record->save(lines); !s) return s;
  auto abandon = [&](Error e) -> Status {
    settle(*record, parent.get(), *parent_id, path->name, [&](const std::string& n) { return n == staging; });
    return e;
  };
  if (::mkdirat(parent.get(), staging.c_str(), 0755) != 0) {
    // Whatever holds the name now was not made here.
    const int e = errno;
    lines.pop_back();
    (void)record->save(std::move(lines));
    return failed(e);
  }
  UniqueFd dest(::openat(parent.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest) return abandon(failed(errno));
  const auto staging_id = folder_identity(dest.get());
  if (!staging_id) return abandon(failed(EIO));
  lines.back().identity = staging_id;
  if (Status s = record->save(lines); !s) return abandon(std::move(s).take_error());
  if (options.after_step) options.after_step(InstallStep::kStagingCreated);

  if (Status s = unpack_tarball(archive_fd, dest.get(), options.limits); !s) return abandon(std::move(s).take_error());
  if (::fstatat(dest.get(), options.program_relative_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return abandon(err(ErrorCode::kCorrupt, kNoProgramInUpdate));
  // The folder is swapped whole and its old content removed after the next
  // start: anything in it that is not the release's and that the new version
  // does not bring would be lost.
  std::string unknown;
  if (const int e = unknown_entry(current.get(), dest.get(), "", *listed, unknown); e != 0)
    return abandon(failed(e));
  if (!unknown.empty()) return abandon(err(ErrorCode::kTargetExists, fill_text(kForeignEntry, unknown)));
  if (::fsync(parent.get()) != 0) return abandon(failed(errno));
  if (options.after_step) options.after_step(InstallStep::kUnpacked);

  // After the swap the old version is under the staging name, and then under
  // the previous name: both are recorded first.
  lines.push_back({*parent_id, staging, old_id});
  lines.push_back({*parent_id, previous, old_id});
  if (Status s = record->save(lines); !s) return abandon(std::move(s).take_error());
  if (::renameat2(parent.get(), staging.c_str(), parent.get(), path->name.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(failed(errno));
  // From here on the new version is installed; what follows only tidies up,
  // and finish_portable_update() redoes it after a crash.
  ::fsync(parent.get());
  if (options.after_step) options.after_step(InstallStep::kSwapped);

  if (const auto older = folder_identity_at(parent.get(), previous);
      older && *older != *old_id && record->holds(*parent_id, previous, *older))
    (void)remove_recorded(parent.get(), {*parent_id, previous, older});
  if (::renameat2(parent.get(), staging.c_str(), parent.get(), previous.c_str(), RENAME_NOREPLACE) == 0)
    ::fsync(parent.get());
  settle(*record, parent.get(), *parent_id, path->name, [](const std::string&) { return false; });
  if (options.after_step) options.after_step(InstallStep::kPreviousKept);
  return ok_status();
}

void finish_portable_update(const std::string& program_dir, const std::string& record_dir) {
  const auto path = split(program_dir);
  if (!path) return;
  const std::string dir = record_dir.empty() ? default_record_dir() : record_dir;
  if (dir.empty()) return;
  auto record = InstallRecord::open(dir, false);
  if (!record || record->entries().empty()) return;
  UniqueFd parent(::open(path->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  const auto parent_id = folder_identity(parent.get());
  if (!parent_id) return;
  settle(*record, parent.get(), *parent_id, path->name, [](const std::string&) { return true; });
}

}  // namespace brindle::updater
