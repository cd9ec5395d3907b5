#pragma once
// write_output_file: saves one page-produced file into a folder without ever
// replacing anything.
//
// What a successful write guarantees:
//   - the target name did not exist before; nothing that existed under it, at
//     any moment of the call, was replaced (the final move is
//     publish_without_replacing: renameat2(RENAME_NOREPLACE), or on file
//     systems without it (NFS, 9p, sshfs) a hard link and an unlink; never
//     rename(2));
//   - the file under the target name holds exactly `bytes`, and its content
//     was fsync'ed before the move, so the name never shows a partial file;
//   - the folder was fsync'ed after the move; when that last sync fails the
//     file is still in place and the call still succeeds (the name may then
//     not survive a power loss).
// The temporary file (".tmp" + 6 random letters or digits, in the same
// folder, created with O_EXCL) is gone after the call, except where the
// folder refuses to remove a name (an append-only folder, `chattr +a`):
//   - on success, on a file system without no-replace rename, when the
//     removal of the temporary name after linking the target is refused
//     twice: the call still succeeds, the document being complete under the
//     target name, and the temporary name stays beside it as a second name
//     of the same file;
//   - on failure, when the removal of the temporary file is refused: it
//     stays, emptied (0 bytes), and no copy of the content is left behind.
// After any failure nothing exists under the target name from this call.
//
// The folder is opened once, without following a final link; every later
// step works relative to that descriptor, so a folder swapped for a link
// meanwhile cannot redirect the write. A folder given as a link is refused
// however it is spelled ("link", "link/", "link/.", "link/sub/.."), and so is
// a text whose ".." the kernel would take on the far side of a link, reaching
// another folder than the one the text names. Other "." and ".." names are
// fine ("a/./b", "a/b/..").
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/file_util.h"

namespace brindle {

// Test seams.
struct OutputWriterHooks {
  // Runs between the flushed temporary file and the final move.
  std::function<void()> before_persist;
  // The system calls of the final move and of removing the temporary file;
  // null: the system's own.
  const PublishCalls* publish = nullptr;
};

// Target path (directory text as passed, "/" and the name), or one of the
// writer's texts: target directory unavailable, target is not a regular
// directory, file already exists, temp file creation failed, write failed,
// persist failed. `name` must have passed check_output_name.
Result<std::string> write_output_file(const std::string& directory, const std::string& name, std::string_view bytes,
                                      const OutputWriterHooks& hooks = {});

}  // namespace brindle
