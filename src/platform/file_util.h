#pragma once
// The few file primitives that every module owning files shares: write all of
// a buffer, read all of a file or of a small one, list a folder, open a path
// below a folder, tell a folder again by its name, name a held file by its
// path, walk, empty and remove a tree, publish a file without replacing,
// write a file durably through a temporary one.
//
// Each works relative to a held folder descriptor and never follows a
// symbolic link: a link found where a folder or file was expected is treated
// as itself (listed, removed as a link, refused as a target), never as what it
// points to. Results are errno values (0 is success) so that each caller keeps
// its own error texts; none of these functions builds a text.
//
// Guarantees and non-guarantees:
//  - write_all() is async-signal-safe (it only calls write(2)); it does not
//    fsync. A write that accepts no bytes gives EIO rather than looping.
//  - walk_tree() never leaves the tree: a link inside is visited as itself,
//    never descended into; a folder replaced by a link while the walk runs
//    is not followed (every open is O_NOFOLLOW); and going back up it opens
//    ".." and goes on only when that is the very folder it came down from,
//    by whole identity (WholeIdentity: a folder made meanwhile under the
//    reused inode number of a removed one does not pass), else it stops with
//    ESTALE. It holds two descriptors at most, whatever the depth, reads
//    each folder once, and keeps one path that grows and shrinks with it:
//    its memory grows with the depth (and the names left to visit), never
//    with the depth's square. empty_folder() and remove_tree_at() are such
//    walks, so they delete only what lies inside the folder; neither is
//    atomic: a failure part way leaves part of the tree.
//  - publish_without_replacing() never replaces an existing target, on any
//    file system: renameat2(RENAME_NOREPLACE) where the file system has it,
//    else a hard link to the new name followed by removing the old one (a
//    link never replaces either). After the fallback, a crash between the two
//    steps, or a file system that refuses the removal, leaves the file under
//    both names; the target is complete either way, and a refused removal is
//    reported to the caller (PublishResult::from_kept), never dropped.
//  - write_temp_file_durably() and replace_file_durably() leave no temporary
//    file after a failure; replace_file_durably() leaves under the name either
//    the old content or the whole new one, never a mix. It replaces whatever
//    entry holds the name, a link as itself (never what it points to). Of overlapping calls on one name, each is whole and the
//    last rename wins: a caller that needs the last call to win makes its
//    calls one after another.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// Writes `size` bytes from `data`, retrying short writes and EINTR.
// Returns 0, or the errno of the failing write (EIO for a write of 0 bytes).
int write_all(int fd, const void* data, size_t size) noexcept;

// What a durable write did: the step that failed (kNone on success) and its
// errno.
struct WriteResult {
  enum class Step { kNone, kCreateTemp, kWriteTemp, kSyncTemp, kRename, kSyncFolder };
  Step failed = Step::kNone;
  int error = 0;
  bool ok() const { return failed == Step::kNone; }
};

// The system calls by which the durable writes below flush and rename, so
// that tests can watch which descriptor is flushed when, or make a step
// fail. Each returns 0 or -1 with errno set, like the call it stands for.
struct DurableWriteCalls {
  int (*fsync)(int fd);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
};
const DurableWriteCalls& system_durable_write_calls();

// Writes `bytes` to a new temporary file ".<for_name>.<random>.tmp" in the
// folder `dir_fd` (mode 0600, made new, never through a link) and flushes it
// to disk; its name goes to `temp_name`. A failure (kCreateTemp, kWriteTemp,
// kSyncTemp) leaves no temporary file. The caller gives the file its final
// name (or removes it).
WriteResult write_temp_file_durably(int dir_fd, const std::string& for_name, std::string_view bytes,
                                    std::string& temp_name,
                                    const DurableWriteCalls& calls = system_durable_write_calls());

// Whether replace_file_durably() flushes the folder after the rename.
enum class FolderFlush { kNo, kYes };

// Gives `name` in the folder `dir_fd` the content `bytes`: written and flushed
// as write_temp_file_durably() does, then renamed over `name`. Failures up to
// the rename leave `name` as it was and remove the temporary file. With
// FolderFlush::kYes the folder is flushed after the rename, so that on
// success the new content survives the process's death and a power loss
// alike; a failed folder flush (kSyncFolder) leaves the new content in place,
// only its survival of a power loss unsure. With kNo the new content survives
// the process's death, but after a power loss the name may hold its previous
// content (never a mix).
WriteResult replace_file_durably(int dir_fd, const std::string& name, std::string_view bytes,
                                 FolderFlush flush = FolderFlush::kYes,
                                 const DurableWriteCalls& calls = system_durable_write_calls());

// Appends everything left to read from `fd` to `out`, retrying EINTR.
// Returns 0 or the errno of the failing read.
int read_all(int fd, std::string& out);

// Appends what is left to read from `fd` to `out`, retrying EINTR, until
// `out` holds more than `max_bytes`: it never reads more than one byte past
// that, and then gives EFBIG (with `out` holding max_bytes + 1 bytes),
// whether the file was that large at the start or grew while it was read.
// Returns 0 or the errno of the failing read. `between_reads`, when given,
// runs after each read that took bytes: a seam for tests that change the
// file while it is read.
int read_bounded(int fd, size_t max_bytes, std::string& out, const std::function<void()>& between_reads = {});

// Reads the whole of the regular file open as `fd`, from its current
// offset, into `out`: at most `max_bytes` (more, whether there at the start
// or grown while read, gives EFBIG). Returns 0, EISDIR for a folder, EINVAL
// for anything else that is no regular file, or the errno of the failing
// call. Files of /proc, whose size reads as 0, are read to their end too.
int read_small_file(int fd, size_t max_bytes, std::string& out);

// The names in the folder, "." and ".." left out, in enumeration order.
// Returns 0 or an errno. The descriptor itself is not moved or closed.
int list_folder(int dir_fd, std::vector<std::string>& names);

// Opens the relative `path` ("/"-separated names; empty names and "." are
// skipped) below the folder `dir_fd`, one name at a time, following no link
// at any step and never leaving the folder: openat2() with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else a walk
// of openat(O_NOFOLLOW) per name. `flags` are open(2)'s for the last name
// (O_DIRECTORY for a folder; O_NOFOLLOW and O_CLOEXEC are always added); it
// opens only what exists: no mode is passed, so O_CREAT and O_TMPFILE are
// not for it.
// Returns the new descriptor, or -1 with errno: ELOOP or ENOTDIR where a
// link or a file stands in the way, EXDEV for an absolute path or a "..".
int open_beneath(int dir_fd, std::string_view path, int flags);
// The walk alone, as open_beneath() does on kernels without openat2().
int open_beneath_by_walk(int dir_fd, std::string_view path, int flags);

// Opens the folder `name` inside `dir_fd` without following a link, and
// keeps it only when it is still the entry that fstatat() found under the
// name (a name swapped between the two looks gives no folder). Returns the
// descriptor or -1 with errno (ENOTDIR for a link or anything but a folder,
// ESTALE for a swapped name).
int open_folder_checked(int dir_fd, const std::string& name);

// The path by which the kernel names the file open as `fd` (readlink of
// /proc/self/fd/N): absolute, with every link resolved. Kept only while that
// path, looked up without following a final link, is still this very file.
// Returns 0, or ENAMETOOLONG for a path of PATH_MAX bytes or more, ENOENT for
// a file removed meanwhile (the kernel's " (deleted)" form) or a text that is
// no absolute path, ESTALE for a path that names another file or nothing,
// else the errno of readlink. `path` holds what the kernel gave either way
// (empty when it gave nothing).
int final_path_of(int fd, std::string& path);

// True when `a` and `b` are open on the same file (device and inode).
bool same_file(int a, int b);
// True while `name` in the folder, as itself (a link is not followed), is
// the file open as `fd`.
bool names_file(int dir_fd, const std::string& name, int fd);

// What walk_tree() does at each entry below the held folder. Entries come
// parents before what they hold, names in byte order within each folder.
struct TreeWalk {
  // Values of `entry` besides 0 (go on with the next entry) and an errno
  // (stop the walk with it).
  static constexpr int kInto = -1;  // walk into this folder next
  static constexpr int kStop = -2;  // stop the walk; it returns 0

  // One entry: `dir_fd` is the folder it lies in, `path` its path from the
  // held folder ("a/b"; the walk's own text, which changes after the call),
  // `st` what fstatat() without following found. An entry gone since the
  // listing is passed over.
  std::function<int(int dir_fd, const std::string& path, const std::string& name, const struct stat& st)> entry;
  // After a folder walked into was walked whole, from the folder above:
  // `dir_fd` and `name` name it there. 0 to go on, or an errno to stop.
  std::function<int(int dir_fd, const std::string& name)> left;
  // Runs before the walk climbs back up from the folder at `path`. A seam for
  // tests, which change the tree there; null otherwise.
  std::function<void(const std::string& path)> before_climb;
};

// Walks the tree below the held folder (see the guarantees above). Returns
// 0, or the errno that stopped it.
int walk_tree(int folder_fd, const TreeWalk& walk);

// Removes everything inside the held folder, which stays (empty).
// Returns 0 or the errno of the first step that failed. `before_climb` is
// walk_tree()'s seam.
int empty_folder(int folder_fd, const std::function<void(const std::string&)>& before_climb = {});

// Removes `name` inside the folder: a folder with all it holds, anything
// else (links included) by unlinking the entry. An absent name is success.
// Returns 0 or the errno of the first step that failed.
int remove_tree_at(int dir_fd, const std::string& name,
                   const std::function<void(const std::string&)>& before_climb = {});

// Removes a folder identified earlier and held open as `folder_fd`: first
// everything inside it, through that descriptor (so a folder put under its
// name meanwhile is never emptied), then its name `name` in `parent_fd`,
// only while that name is still the held folder (else ESTALE, and the held
// folder stays, empty). An absent name is success.
int remove_held_folder(int parent_fd, const std::string& name, int folder_fd);

// The system calls publish_without_replacing() makes, so that tests can make
// a file system without RENAME_NOREPLACE, without hard links, or one that
// refuses to remove a name. Each returns 0 or -1 with errno set, like the
// system call it stands for; `unlink` removes a name that is no folder.
struct PublishCalls {
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
  int (*link)(int from_dir, const char* from, int to_dir, const char* to);
  int (*unlink)(int dir, const char* name);
};
const PublishCalls& system_publish_calls();

// What publish_without_replacing() did.
struct PublishResult {
  // 0 when the file has the name `to`. Otherwise the errno of the step that
  // failed, and nothing changed: `to` was not made and `from` stays (EEXIST
  // when `to` was taken).
  int error = 0;
  // With error 0: 0 when the name `from` is gone; otherwise the errno of
  // removing it after the link fallback, and the file still has both names.
  // The caller removes `from` or says that it stays.
  int from_kept = 0;
};

// Gives the file `from` in `from_dir` the name `to` in `to_dir` and drops the
// old name, never replacing an existing `to`.
PublishResult publish_without_replacing(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                        const PublishCalls& calls = system_publish_calls());

}  // namespace brindle
