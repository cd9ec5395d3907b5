#pragma once
// One line of a batch or undo journal: the record types, their exact one-line
// JSON form and the strict reader of a line.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/fingerprint.h"
#include "common/json_writer.h"
#include "common/result.h"

namespace brindle {

// The record variants. Field order is the order of the members on disk; a
// fingerprint's members stand flat in the record, in the order of Fingerprint.
namespace journal {

struct BatchBegin {
  std::string batch_id;
  std::string root_path;
  FileIdentity root_identity;
  bool operator==(const BatchBegin&) const = default;
};

struct Begin {
  std::string batch_id;
  std::string root_path;
  FileIdentity root_identity;
  std::string source;
  std::string target;
  Fingerprint fingerprint;
  bool operator==(const Begin&) const = default;
};

struct Renamed {
  std::string batch_id;
  std::string source;
  std::string target;
  bool operator==(const Renamed&) const = default;
};

struct ItemDone {
  std::string batch_id;
  std::string source;
  std::string target;
  bool operator==(const ItemDone&) const = default;
};

struct BatchDone {
  std::string batch_id;
  bool cancelled = false;
  bool operator==(const BatchDone&) const = default;
};

struct UndoBatchBegin {
  std::string batch_id;
  std::string original_batch_id;
  std::string root_path;
  FileIdentity root_identity;
  bool operator==(const UndoBatchBegin&) const = default;
};

// source/target are the pair as the undone batch's Begin recorded it; the
// undo renames target back to source.
struct UndoBegin {
  std::string batch_id;
  std::string original_batch_id;
  std::string source;
  std::string target;
  Fingerprint fingerprint;
  bool operator==(const UndoBegin&) const = default;
};

struct UndoRenamed {
  std::string batch_id;
  std::string source;
  std::string target;
  bool operator==(const UndoRenamed&) const = default;
};

struct UndoItemDone {
  std::string batch_id;
  std::string original_batch_id;
  std::string source;
  std::string target;
  bool operator==(const UndoItemDone&) const = default;
};

struct UndoBatchDone {
  std::string batch_id;
  std::string original_batch_id;
  bool operator==(const UndoBatchDone&) const = default;
};

// Never written by this program; read like any other record.
struct RecoveryCleanup {
  std::string batch_id;
  std::string source;
  std::string target;
  bool operator==(const RecoveryCleanup&) const = default;
};

struct ItemFailed {
  std::string batch_id;
  std::string source;
  std::string target;
  std::string error;
  bool operator==(const ItemFailed&) const = default;
};

}  // namespace journal

// Alternatives in declaration order; the index is the order of the tag list
// in the unknown-variant message.
using JournalRecord =
    std::variant<journal::BatchBegin, journal::Begin, journal::Renamed, journal::ItemDone,
                 journal::BatchDone, journal::UndoBatchBegin, journal::UndoBegin,
                 journal::UndoRenamed, journal::UndoItemDone, journal::UndoBatchDone,
                 journal::RecoveryCleanup, journal::ItemFailed>;

// The "kind" tag of a record: "batch_begin", "begin", ... "item_failed".
std::string_view journal_record_kind(const JournalRecord& record);

// The batch id every record carries: the batch's own, or the undo run's for
// the undo records.
inline const std::string& record_batch_id(const JournalRecord& record) {
  return std::visit([](const auto& v) -> const std::string& { return v.batch_id; }, record);
}

// The record as one compact JSON object, no line terminator, members "kind"
// then the fields in declaration order. Deterministic; never fails. Strings
// must be valid UTF-8 (callers never put other names into a record).
std::string serialize_journal_record(const JournalRecord& record);

// Reads one journal line given without its terminator. On failure the error
// text is the reader's message followed by " at line L column C" (C counts
// bytes up to where reading stopped), e.g. "missing field `sha256` at line 1
// column 412". Accepts the object form with members in any order (unknown
// members ignored, duplicates refused) and the positional array form.
Result<JournalRecord> parse_journal_line(std::string_view line);

// "{path} 第 {line_no} 行 JSON 非法: {message}".
std::string format_line_parse_error(const std::filesystem::path& path, uint64_t line_no,
                                    std::string_view message);

// 1 to 120 characters, each an ASCII letter, digit, '-' or '_'. A text that
// passes can be used as a file-name stem without further checks.
bool check_batch_id_syntax(std::string_view text);

// Appends the member "key":{"volume_serial":N,"file_index":M} to an object
// being written (comma handled by the writer). Every identity in any output
// of the program has this one form.
void file_identity_to_json(JsonObjectWriter& w, std::string_view key, const FileIdentity& id);

// The same identity object as a Json value, for results built with Json;
// dump() gives exactly the bytes file_identity_to_json writes.
Json file_identity_json(const FileIdentity& id);

}  // namespace brindle
