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
#include "platform/held_folder.h"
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
  UniqueFd file(open_beneath(program_fd, rel, O_RDONLY | O_NONBLOCK));
  if (!file) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? no_list() : failed(errno);
  std::string text;
  if (const int e = read_small_file(file.get(), kMaxReleaseFilesBytes, text); e != 0)
    return e == EINVAL || e == EISDIR ? no_list() : failed(e);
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
// parents first, links as themselves) that the running release does not
// list and the new tree does not hold, into `found`; left empty when there
// is none. Returns 0 or the errno of a look into the current tree that
// failed.
int unknown_entry(int old_fd, int new_fd, const std::set<std::string>& listed, std::string& found) {
  // The new tree's folder at the path of the folder the walk is in, opened
  // again only when the walk moves to another folder; absent where the new
  // tree holds no folder (a link is none) at that path.
  std::optional<std::string> new_dir_path;
  UniqueFd new_dir;
  TreeWalk walk;
  walk.entry = [&](int, const std::string& path, const std::string& name, const struct stat& st) {
    const std::string dir_path = path.size() > name.size() ? path.substr(0, path.size() - name.size() - 1) : "";
    if (new_dir_path != dir_path) {
      new_dir_path = dir_path;
      new_dir.reset(open_beneath(new_fd, dir_path, O_RDONLY | O_DIRECTORY));
    }
    struct stat ns {};
    const bool in_new = new_dir && ::fstatat(new_dir.get(), name.c_str(), &ns, AT_SYMLINK_NOFOLLOW) == 0;
    if (!in_new && !listed.contains(path)) {
      found = path;
      return TreeWalk::kStop;
    }
    return S_ISDIR(st.st_mode) ? TreeWalk::kInto : 0;
  };
  return walk_tree(old_fd, walk);
}

enum class Removal { kGone, kNotOurs, kFailed };

// The identity of the folder `name` in `parent`, as found without following
// a link; nullopt when the name is absent, a link or no folder.
std::optional<FileIdentity> folder_identity_at(const HeldFolder& parent, const std::string& name) {
  return parent.open_child(name).identity();
}

// Removes the recorded folder `e` from `parent` while the name still is that
// folder. Its contents go through its own descriptor, so a folder put under
// the name meanwhile is never descended into; then the emptied name.
Removal remove_recorded(const HeldFolder& parent, const RecordedEntry& e) {
  const char* name = e.name.c_str();
  if (!e.identity) {
    // Recorded before it was made, and a crash kept its identity out of the
    // record. Nothing is put into a staging folder before its identity is
    // recorded, so only an empty folder can be ours.
    if (::unlinkat(parent.fd(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Removal::kGone;
    return errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ? Removal::kNotOurs : Removal::kFailed;
  }
  const HeldFolder folder = parent.open_child(e.name);
  if (!folder.ok()) {
    if (folder.error() == ENOENT) return Removal::kGone;
    const int why = folder.error();
    return why == ELOOP || why == ENOTDIR || why == ESTALE ? Removal::kNotOurs : Removal::kFailed;
  }
  if (folder.identity() != e.identity) return Removal::kNotOurs;
  switch (remove_held_folder(parent.fd(), e.name, folder.fd())) {
    case 0: return Removal::kGone;
    case ESTALE: return Removal::kNotOurs;
    default: return Removal::kFailed;
  }
}

// Brings the record's lines for what was left beside the program folder
// `base` in line with the disk: the entries `remove` picks are removed (while
// they are the recorded folders); every other line is kept while its entry is
// still the recorded one. Lines for other folders are left as they are.
template <class Pick>
void settle(InstallRecord& record, const HeldFolder& parent, const FileIdentity& parent_id, const std::string& base,
            Pick remove) {
  std::vector<RecordedEntry> kept;
  for (const auto& e : record.entries()) {
    if (e.parent != parent_id || !leftover_of(base, e.name)) {
      kept.push_back(e);
    } else if (remove(e.name)) {
      if (remove_recorded(parent, e) == Removal::kFailed) kept.push_back(e);
    } else {
      struct stat st {};
      const bool still = e.identity ? folder_identity_at(parent, e.name) == e.identity
                                    : ::fstatat(parent.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (still) kept.push_back(e);
    }
  }
  ::fsync(parent.fd());
  // A line kept for an entry that is gone names nothing; it goes next time.
  if (kept != record.entries()) (void)record.save(std::move(kept));
}

// One install under way: what the steps of install_portable() share.
struct Install {
  const InstallOptions& options;
  PathParts path;  // the program folder's parent and name
  InstallRecord record;
  HeldFolder parent;
  FileIdentity parent_id;
  HeldFolder current;  // the program folder as installed
  FileIdentity old_id;
  std::string previous;  // "<name>.previous"
  std::string staging;   // ".<name>.new-<hex>"
  HeldFolder dest;       // the staging folder, once made
  std::vector<RecordedEntry> lines;

  void after(InstallStep step) const {
    if (options.after_step) options.after_step(step);
  }
  // Removes the staging folder (while it is the one recorded) and fails with `e`.
  Status abandon(Error e) {
    settle(record, parent, parent_id, path.name, [&](const std::string& n) { return n == staging; });
    return e;
  }
};

// Opens the record, the program folder and its parent, and identifies both.
Result<Install> begin_install(const std::string& program_dir, const InstallOptions& options) {
  const auto path = split(program_dir);
  if (!path) return failed(EINVAL);
  const std::string record_dir = options.record_dir.empty() ? default_record_dir() : options.record_dir;
  if (record_dir.empty()) return err(ErrorCode::kIo, fill_text(kUpdateFolderFailed, "no state folder"));
  auto record = InstallRecord::open(record_dir, true);
  if (!record) return std::move(record).take_error();
  HeldFolder parent(path->parent);
  if (!parent.ok()) return failed(parent.error());
  const auto parent_id = parent.identity();
  if (!parent_id) return failed(EIO);
  HeldFolder current = parent.open_child(path->name);
  if (!current.ok()) return failed(current.error());
  const auto old_id = current.identity();
  if (!old_id) return failed(EIO);
  return Install{.options = options,
                 .path = *path,
                 .record = std::move(*record),
                 .parent = std::move(parent),
                 .parent_id = *parent_id,
                 .current = std::move(current),
                 .old_id = *old_id,
                 .previous = path->name + kPreviousSuffix,
                 .staging = staging_prefix(path->name) + random_hex(8),
                 .dest = {},
                 .lines = {}};
}

// Step 1: an older previous version is replaced later; it must be the one an
// install made, never a folder of the user's under that name.
Status check_previous(const Install& in) {
  struct stat st {};
  if (::fstatat(in.parent.fd(), in.previous.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const auto id = folder_identity_at(in.parent, in.previous);
    if (!id || !in.record.holds(in.parent_id, in.previous, *id))
      return err(ErrorCode::kTargetExists, fill_text(kForeignPrevious, in.path.beside(in.previous)));
    return ok_status();
  }
  return errno == ENOENT ? ok_status() : Status(failed(errno));
}

// Step 2, before the unpack: the staging folder is recorded before it
// exists, and identified in the record before anything is put into it.
Status make_staging(Install& in) {
  in.lines = in.record.entries();
  in.lines.push_back({in.parent_id, in.staging, std::nullopt});
  if (Status s = in.record.save(in.lines); !s) return s;
  if (::mkdirat(in.parent.fd(), in.staging.c_str(), 0755) != 0) {
    // Whatever holds the name now was not made here.
    const int e = errno;
    in.lines.pop_back();
    (void)in.record.save(in.lines);
    return failed(e);
  }
  in.dest = in.parent.open_child(in.staging);
  if (!in.dest.ok()) return in.abandon(failed(in.dest.error()));
  const auto staging_id = in.dest.identity();
  if (!staging_id) return in.abandon(failed(EIO));
  in.lines.back().identity = staging_id;
  if (Status s = in.record.save(in.lines); !s) return in.abandon(std::move(s).take_error());
  return ok_status();
}

// Step 3: the new tree holds the program, and nothing of the current folder
// is lost with the old version. The folder is swapped whole and its old
// content removed after the next start: anything in it that is not the
// release's and that the new version does not bring would be lost.
Status check_new_tree(Install& in, const std::set<std::string>& listed) {
  struct stat st {};
  if (::fstatat(in.dest.fd(), in.options.program_relative_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return in.abandon(err(ErrorCode::kCorrupt, kNoProgramInUpdate));
  std::string unknown;
  if (const int e = unknown_entry(in.current.fd(), in.dest.fd(), listed, unknown); e != 0)
    return in.abandon(failed(e));
  if (!unknown.empty()) return in.abandon(err(ErrorCode::kTargetExists, fill_text(kForeignEntry, unknown)));
  if (::fsync(in.parent.fd()) != 0) return in.abandon(failed(errno));
  return ok_status();
}

// Step 4: after the swap the old version is under the staging name, and then
// under the previous name: both are recorded first.
Status swap_in(Install& in) {
  in.lines.push_back({in.parent_id, in.staging, in.old_id});
  in.lines.push_back({in.parent_id, in.previous, in.old_id});
  if (Status s = in.record.save(in.lines); !s) return in.abandon(std::move(s).take_error());
  if (::renameat2(in.parent.fd(), in.staging.c_str(), in.parent.fd(), in.path.name.c_str(), RENAME_EXCHANGE) != 0)
    return in.abandon(failed(errno));
  ::fsync(in.parent.fd());
  return ok_status();
}

// Step 5: the new version is installed; this only tidies up, and
// finish_portable_update() redoes it after a crash.
void keep_previous(Install& in) {
  if (const auto older = folder_identity_at(in.parent, in.previous);
      older && *older != in.old_id && in.record.holds(in.parent_id, in.previous, *older))
    (void)remove_recorded(in.parent, {in.parent_id, in.previous, older});
  if (::renameat2(in.parent.fd(), in.staging.c_str(), in.parent.fd(), in.previous.c_str(), RENAME_NOREPLACE) == 0)
    ::fsync(in.parent.fd());
  settle(in.record, in.parent, in.parent_id, in.path.name, [](const std::string&) { return false; });
}

}  // namespace

std::string default_record_dir() {
  auto local = local_app_dir();
  return local ? (*local / "updates").string() : std::string();
}

Status install_portable(int archive_fd, const std::string& program_dir, const InstallOptions& options) {
  auto begun = begin_install(program_dir, options);
  if (!begun) return std::move(begun).take_error();
  Install& in = *begun;
  // Without the list, a file of the user's below the top could not be told
  // from one the release dropped: such a copy is not replaced.
  auto listed = read_release_files(in.current.fd(), program_dir);
  if (!listed) return std::move(listed).take_error();
  if (Status s = check_previous(in); !s) return s;

  if (Status s = make_staging(in); !s) return s;
  in.after(InstallStep::kStagingCreated);
  if (Status s = unpack_tarball(archive_fd, in.dest.fd(), options.limits); !s)
    return in.abandon(std::move(s).take_error());

  if (Status s = check_new_tree(in, *listed); !s) return s;
  in.after(InstallStep::kUnpacked);

  if (Status s = swap_in(in); !s) return s;
  in.after(InstallStep::kSwapped);

  keep_previous(in);
  in.after(InstallStep::kPreviousKept);
  return ok_status();
}

void finish_portable_update(const std::string& program_dir, const std::string& record_dir) {
  const auto path = split(program_dir);
  if (!path) return;
  const std::string dir = record_dir.empty() ? default_record_dir() : record_dir;
  if (dir.empty()) return;
  auto record = InstallRecord::open(dir, false);
  if (!record || record->entries().empty()) return;
  const HeldFolder parent(path->parent);
  const auto parent_id = parent.identity();
  if (!parent_id) return;
  settle(*record, parent, *parent_id, path->name, [](const std::string&) { return true; });
}

}  // namespace brindle::updater
