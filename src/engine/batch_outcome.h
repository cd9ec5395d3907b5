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
};

// An undo run ended with every item the journals show renamed put back.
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

// The undo journals of one batch as far as they could be read.
struct UndoJournalsRead {
  std::vector<UndoJournal> journals;
  // The names of those that could not be read (passed over): what is told
  // from the rest is this reading's only, never to be kept as the batch's.
  std::vector<std::string> unread;
};

// Reads the undo journals of `batch_id` among `names` (the journal folder's
// listing). Of one with damaged lines the lines that parse are used.
UndoJournalsRead read_undo_journals_of(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                       const std::string& batch_id);

// Tallies a batch from its journal's records and its undo journals. A record
// of another batch, an undo journal without an UndoBatchBegin pointing at this
// batch, and an UndoBegin that matches no Begin in all of its fields count
// for nothing.
BatchOutcome tally_batch_outcome(const std::string& batch_id, const std::vector<JournalRecord>& batch_records,
                                 const std::vector<UndoJournal>& undo_journals);

// Reads "<folder>/<batch_id>.jsonl" and the undo journals among `names`.
// Error: the journal cannot be read (the reader's text), or it has damaged
// lines ("日志第 {} 行损坏，拒绝解析；原始日志已保留，需人工处理").
Result<BatchOutcome> read_batch_outcome(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                        const std::string& batch_id);

}  // namespace brindle
