#pragma once
// The record of what portable installs made beside program folders, so that
// the program removes only folders it made and never a user's folder that
// happens to carry a name like ours.
//
// The record is one file, "portable-install-record", in the updater's state
// folder. Each line names one folder entry by the identity of the folder
// that holds it, its name and its own identity (device, inode and inode
// generation, as FileIdentity has them); a line without an identity stands
// for a folder about to be made, which may then only be removed while empty.
//
// Guarantees:
//  - save() replaces the whole record atomically: a temporary file in the
//    state folder is written, synced and renamed over the record, and the
//    folder is synced. A crash leaves the old record or the new one.
//  - Every name is reached relative to the held state folder, never through a
//    link at its last component.
// Non-guarantees:
//  - One process at a time: two processes saving at once can lose one's
//    lines (the program's single-instance rule keeps it to one).
//  - A damaged line is skipped when read, and dropped at the next save; what
//    it named is then never removed.
//  - A crash while saving can leave a temporary file beside the record; it
//    is never read, and never removed either.
#include <optional>
#include <string>
#include <vector>

#include "common/fingerprint.h"
#include "common/result.h"
#include "platform/held_folder.h"

namespace brindle::updater {

inline constexpr const char* kInstallRecordName = "portable-install-record";

struct RecordedEntry {
  FileIdentity parent;  // the folder that holds the entry
  std::string name;     // a single name inside it
  // nullopt: the folder was about to be made and has not been identified.
  std::optional<FileIdentity> identity;
  friend bool operator==(const RecordedEntry&, const RecordedEntry&) = default;
};

class InstallRecord {
 public:
  // Reads the record in `folder`. With `create` the folder is made when
  // missing; without, a missing folder or record reads as empty.
  // Errors: ErrorCode::kIo with the updater's folder text.
  static Result<InstallRecord> open(const std::string& folder, bool create);

  const std::vector<RecordedEntry>& entries() const { return entries_; }
  bool holds(const FileIdentity& parent, const std::string& name, const FileIdentity& identity) const;

  // Replaces the lines and writes the record. A failure leaves the old lines
  // or, when only the final folder sync failed, the new ones: here as on disk.
  Status save(std::vector<RecordedEntry> entries);

 private:
  explicit InstallRecord(HeldFolder folder) : folder_(std::move(folder)) {}

  HeldFolder folder_;  // not open only for a record opened without `create`
  std::string folder_path_;
  std::vector<RecordedEntry> entries_;
};

}  // namespace brindle::updater
