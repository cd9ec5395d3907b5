#pragma once
// Replacing a portable copy's program folder with an update, so that at every
// moment the folder's path holds either the old or the new version, whole,
// and so that nothing the program did not make is deleted.
//
// install_portable(archive, "/opt/tools/brindle", options):
//   1. refuses when "brindle.previous" exists beside the folder and is not the
//      one an earlier install recorded making;
//   2. records, then makes, a fresh hidden folder beside it,
//      ".brindle.new-<random>", unpacks the archive into it and syncs it;
//   3. checks that the unpacked tree holds the program as a regular,
//      executable file, and that every entry of the current folder, at any
//      depth, is listed in the running release's list of the files it ships
//      (kReleaseFilesPath) or present in the new tree;
//   4. records the old version under the two names it is about to take,
//      swaps the two folders with one renameat2(RENAME_EXCHANGE) and syncs
//      the parent folder: the path now names the new version;
//   5. removes the recorded older "brindle.previous" and renames the old
//      version to it, then syncs the parent again.
// A failure before step 4 removes the fresh folder and leaves the installed
// copy untouched. A crash before the swap leaves at most the staging folder;
// a crash after it leaves the new version in place and the old one under the
// staging name. finish_portable_update(), which the program calls once it has
// started, removes what the record names.
//
// The record (install_record.h) lives in the updater's state folder and names
// each folder an install made by the identity of the folder holding it, its
// name and its own identity (device, inode, inode generation).
//
// Guarantees about what the program did not make:
//  - Nothing beside the program folder is removed, replaced or renamed over
//    unless the record names it with the identity it has now, as found
//    without following a link: a user's "brindle.previous" or
//    ".brindle.new-x" stays byte for byte, at every start and every install.
//  - An entry is recorded, and the record synced, before the entry can be
//    left behind: a crash leaves at worst a line naming nothing, never an
//    unrecorded folder of the program's. A staging folder recorded before it
//    was made, whose identity a crash kept out of the record, is removed only
//    while empty.
//  - Nothing in the program folder, at any depth (links as themselves, never
//    followed), that neither the running release lists nor the update brings
//    is moved out with the old version: the install is refused, naming the
//    first such entry. A copy without a list is never replaced.
// Non-guarantees:
//  - A file the running release lists or the update brings is replaced even
//    when the user changed it: the program folder belongs to the release.
//  - The check and the swap are not one step: an entry put into the program
//    folder while an install runs may go with the old version.
//  - Leftovers of builds that kept no record are never removed; an install
//    refuses while such a "brindle.previous" is in the way.
//  - The record belongs to the user whose state folder holds it: a copy run
//    by another user removes nothing that this one made.
#include <functional>
#include <string>

#include "common/result.h"
#include "updater/tarball.h"

namespace brindle::updater {

enum class InstallStep { kStagingCreated, kUnpacked, kSwapped, kPreviousKept };

struct InstallOptions {
  // The program file inside the program folder, e.g. "bin/brindle".
  std::string program_relative_path;
  UnpackLimits limits;
  // The folder that holds the install record; empty: default_record_dir().
  std::string record_dir;
  // Called after each step; tests end the process here.
  std::function<void(InstallStep)> after_step;
};

inline constexpr const char* kPreviousSuffix = ".previous";

// The list of what a release ships, inside its program folder: one path per
// line relative to the program folder, "/"-separated, naming every file,
// link and folder of the release, the list itself included. It is written
// when the release tarball is packed, so the tarball's signature covers it.
inline constexpr const char* kReleaseFilesPath = "share/brindle/release-files";

// The updater's state folder, local_app_dir()/updates (the folder the
// program's updater config downloads into); empty when there is none.
std::string default_record_dir();

Status install_portable(int archive_fd, const std::string& program_dir, const InstallOptions& options);

// Removes what the record in `record_dir` (empty: default_record_dir())
// names beside `program_dir`: its previous version and unfinished staging
// folders, each only while it is the folder recorded. Best effort: what
// cannot be removed stays recorded for the next start.
void finish_portable_update(const std::string& program_dir, const std::string& record_dir = {});

}  // namespace brindle::updater
