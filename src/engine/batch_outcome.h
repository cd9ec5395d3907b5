#pragma once
// What became of one batch, read from its journals alone: the batch journal
// and the undo journals written for it.
//
// Guarantees: no file of the renamed folder is opened, probed or hashed, and
// nothing is written. The cost is reading the journals' lines, whatever the
// size of the files the batch renamed. What the journals cannot tell (a file
// renamed or put back by hand, or the one file a stopped run had journaled
// but not yet recorded as renamed) is left to the recovery report, which
// probes every item.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/store/journal_record.h"

namespace brindle {

struct UnsettledItem {
  std::string source;
  std::string target;
  bool operator==(const UnsettledItem&) const = default;
};

// A journal passed over because it could not be read: its stem and the
// reader's text.
struct UnreadJournal {
  std::string stem;
  std::string error;
  // Set when the reader proved the file never written by the program
  // (journal_refusal): a verdict on its content, which holds while the file
  // is unchanged; never for a failure to read it.
  std::optional<std::string> refusal;
  bool operator==(const UnreadJournal&) const = default;
};

struct BatchOutcome {
  bool finished = false;   // the batch journal holds a BatchDone record
  bool cancelled = false;  // one of its BatchDone records says cancelled
  uint64_t items = 0;      // Begin records
  // Items the journals show renamed: a Renamed or ItemDone record, or an undo
  // that put the file back (only a renamed file is undone).
  uint64_t renamed = 0;
  // Of those, items an undo journal confirms put back (UndoRenamed or
  // UndoItemDone after an UndoBegin that matches the item's Begin).
  uint64_t undone = 0;
  // Items begun with no later record, in journal order, named as their Begin
  // record holds them: the run stopped after journaling the item and before
  // recording its rename or its failure, so only the disk tells whether the
  // name changed.
  std::vector<UnsettledItem> unsettled;
  // The undo journals of the batch that could not be read, in name order.
  // When there are any, `renamed`, `undone` and `unsettled` are what the
  // others tell, not the batch's state: an unread journal may have put back
  // any item.
  std::vector<UnreadJournal> unread;
  bool known() const { return unread.empty(); }
};

// An undo run ended with every item the journals show renamed put back; never
// while an undo journal of the batch could not be read.
// Unsettled items do not count: an undo after a stopped run judged each of
// them on disk and left only those it found not renamed, or that the user
// did not choose.
bool wholly_undone(const BatchOutcome& outcome);

// One undo journal of a batch: its undo batch id (the file's stem) and the
// records that parsed.
struct UndoJournal {
  std::string undo_batch_id;
  std::vector<JournalRecord> records;
};

// Folds one batch's journals into its outcome, one record of its batch
// journal and one undo journal at a time: what is kept is each item's names
// and a few flags, never a journal's records.
class BatchTally {
 public:
  explicit BatchTally(std::string batch_id);
  // Adds the batch journal's records in file order, as add() does.
  BatchTally(std::string batch_id, std::vector<JournalRecord> batch_records);

  // The batch journal's next record, in file order; one of another batch
  // counts for nothing.
  void add(JournalRecord&& record);
  BatchTally(BatchTally&&) noexcept;
  ~BatchTally();

  // An undo journal without an UndoBatchBegin pointing at this batch, or
  // with a record of another id, counts for nothing. Nothing of `undo` is
  // kept.
  void fold(const UndoJournal& undo);

  // An undo journal that could not be read: the outcome names it.
  void passed_over(UnreadJournal unread);

  BatchOutcome outcome() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the undo journals of `batch_id` among `names` (the journal folder's
// listing) one after another, in name order, each folded into `tally` and
// let go before the next is read; one that cannot be read is passed_over.
// Of one with damaged lines the lines that parse are used. Each journal's
// bytes are drawn from undo_journal_budget() while it is read and folded.
void fold_undo_journals_of(const std::filesystem::path& folder, const std::vector<std::string>& names,
                           const std::string& batch_id, BatchTally& tally);

// Tallies a batch from its journal's records and its undo journals, as
// BatchTally does.
BatchOutcome tally_batch_outcome(const std::string& batch_id, const std::vector<JournalRecord>& batch_records,
                                 const std::vector<UndoJournal>& undo_journals);

// Reads "<folder>/<batch_id>.jsonl" and the undo journals among `names`.
// Error: the journal cannot be read (the reader's text), or it has damaged
// lines ("日志第 {} 行损坏，拒绝解析；原始日志已保留，需人工处理").
Result<BatchOutcome> read_batch_outcome(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                        const std::string& batch_id);

}  // namespace brindle
