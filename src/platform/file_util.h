#pragma once
// The few file primitives that every module owning files shares: write all of
// a buffer, read all of a file or of a small one, list a folder, open a path
// below a folder, tell a folder again by its name, empty and remove a tree,
// publish a file without replacing.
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
//  - empty_folder() and remove_tree_at() delete only what lies inside the
//    folder: a link inside is unlinked, never descended into; a folder
//    replaced by a link while the walk runs is not followed (every open is
//    O_NOFOLLOW), and a folder moved elsewhere meanwhile stops the walk
//    (ESTALE) rather than let it climb into another tree. They hold two
//    descriptors at most, whatever the depth, and read each folder once.
//    Neither is atomic: a failure part way leaves part of the tree.
//  - publish_without_replacing() never replaces an existing target, on any
//    file system: renameat2(RENAME_NOREPLACE) where the file system has it,
//    else a hard link to the new name followed by removing the old one (a
//    link never replaces either). After the fallback, a crash between the two
//    steps, or a file system that refuses the removal, leaves the file under
//    both names; the target is complete either way, and a refused removal is
//    reported to the caller (PublishResult::from_kept), never dropped.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// Writes `size` bytes from `data`, retrying short writes and EINTR.
// Returns 0, or the errno of the failing write (EIO for a write of 0 bytes).
int write_all(int fd, const void* data, size_t size) noexcept;

// Appends everything left to read from `fd` to `out`, retrying EINTR.
// Returns 0 or the errno of the failing read.
int read_all(int fd, std::string& out);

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

// True when `a` and `b` are open on the same file (device and inode).
bool same_file(int a, int b);
// True while `name` in the folder, as itself (a link is not followed), is
// the file open as `fd`.
bool names_file(int dir_fd, const std::string& name, int fd);

// Removes everything inside the held folder, which stays (empty).
// Returns 0 or the errno of the first step that failed.
int empty_folder(int folder_fd);

// Removes `name` inside the folder: a folder with all it holds, anything
// else (links included) by unlinking the entry. An absent name is success.
// Returns 0 or the errno of the first step that failed.
int remove_tree_at(int dir_fd, const std::string& name);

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
