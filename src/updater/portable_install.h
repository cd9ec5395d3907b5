#pragma once
// Replacing a portable copy's program folder with an update, so that at every
// moment the folder's path holds either the old or the new version, whole.
//
// install_portable(archive, "/opt/tools/brindle"):
//   1. unpacks the archive into a fresh hidden folder beside it,
//      ".brindle.new-<random>", and syncs every file and folder;
//   2. checks that the unpacked tree holds the program as a regular,
//      executable file, and every name directly in the current folder and
//      every folder below it: a folder that holds more than the program (a
//      prefix like ~/.local, a downloads folder) is never replaced;
//   3. swaps the two folders with one renameat2(RENAME_EXCHANGE) and syncs
//      the parent folder: the path now names the new version;
//   4. renames the old version to "brindle.previous" (replacing an older one)
//      and syncs the parent again.
// A failure before step 3 removes the fresh folder and leaves the installed
// copy untouched. A crash before step 3 leaves at most a hidden staging
// folder; a crash after it leaves the new version in place and the old one
// under the staging name. finish_portable_update() removes both leftovers;
// the program calls it once it has started.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/tarball.h"

namespace brindle::updater {

enum class InstallStep { kStagingCreated, kUnpacked, kSwapped, kPreviousKept };

struct InstallOptions {
  // The program file inside the program folder, e.g. "brindle".
  std::string program_relative_path;
  UnpackLimits limits;
  // Called after each step; tests end the process here.
  std::function<void(InstallStep)> after_step;
};

inline constexpr const char* kPreviousSuffix = ".previous";

Status install_portable(int archive_fd, const std::string& program_dir, const InstallOptions& options);

// Removes "<program_dir>.previous" and hidden staging folders beside
// `program_dir`. Best effort: failures are left for the next start.
void finish_portable_update(const std::string& program_dir);

// Removes `name` inside `dir_fd` and everything below it, never following a
// link. Ok when it is already absent.
Status remove_tree_at(int dir_fd, const std::string& name);

}  // namespace brindle::updater
