// A batch's outcome from its journals alone, and the start's question built
// on it (which batch, if any, stopped before its end), on real journals.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "common/fill_text.h"
#include "engine/batch_outcome.h"
#include "engine/interrupted_batch.h"
#include "engine/journal_folder.h"
#include "engine/store/journal_text.h"
#include "engine/store/store_texts.h"
#include "fixture.h"
#include "lib/rename_commands.h"

namespace brindle::test {
namespace {

// Cuts a journal after its first `lines` lines, as a run killed there leaves it.
void keep_lines(const fs::path& journal, size_t lines) {
  std::istringstream in(read_text(journal));
  std::string kept;
  std::string line;
  for (size_t i = 0; i < lines && std::getline(in, line); ++i) kept += line + "\n";
  write_text(journal, kept);
}

// The start's question; the journal folder is the one of the Tree in scope.
Json ask() {
  Result<Json> r = cmd_rename_interrupted_batch();
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Json("failed");
}

BatchOutcome outcome_of(const Tree& t, const std::string& id) {
  Result<BatchOutcome> o = read_batch_outcome(t.journals, list_folder_sorted(t.journals).names, id);
  EXPECT_TRUE(o.ok()) << o.error();
  return o.ok() ? *o : BatchOutcome{};
}

// The batch of run_batch: BatchBegin, then Begin, Renamed, ItemDone per item
// (a->x, b->y, c->z), then BatchDone.
constexpr size_t kBatchLines = 11;

TEST(BatchOutcome, TalliesWhatTheJournalsSay) {
  const std::string id = "b1";
  const Fingerprint fp{{1, 2}, std::string(64, 'a'), 5, 6};
  const Fingerprint other{{1, 3}, std::string(64, 'a'), 5, 6};
  auto begin = [&](const char* s, const char* t) -> JournalRecord {
    return journal::Begin{id, "/r", {7, 8}, s, t, fp};
  };
  const JournalRecord batch_begin = journal::BatchBegin{id, "/r", {7, 8}};
  const std::vector<JournalRecord> three = {
      batch_begin,
      begin("a", "x"), journal::Renamed{id, "a", "x"}, journal::ItemDone{id, "a", "x"},
      begin("b", "y"), journal::ItemFailed{id, "b", "y", "FILE_OCCUPIED"},
      begin("c", "z"),
  };
  auto undo = [&](const std::string& uid, std::vector<JournalRecord> body) {
    std::vector<JournalRecord> records = {journal::UndoBatchBegin{uid, id, "/r", {7, 8}}};
    records.insert(records.end(), body.begin(), body.end());
    return UndoJournal{uid, records};
  };
  const std::string u1 = id + "-undo-1";
  auto undo_a = [&](const std::string& uid, const Fingerprint& f) -> std::vector<JournalRecord> {
    return {journal::UndoBegin{uid, id, "a", "x", f}, journal::UndoRenamed{uid, "a", "x"}};
  };

  struct Case {
    const char* what;
    std::vector<JournalRecord> batch;
    std::vector<UndoJournal> undo;
    BatchOutcome want;
  } cases[] = {
      {"nothing begun", {batch_begin}, {}, {false, false, 0, 0, 0, {}, {}}},
      {"one renamed, one failed, one stopped after its Begin", three, {}, {false, false, 3, 1, 0, {{"c", "z"}}, {}}},
      {"ended, cancelled", {batch_begin, journal::BatchDone{id, true}}, {}, {true, true, 0, 0, 0, {}, {}}},
      {"ended", {batch_begin, begin("a", "x"), journal::Renamed{id, "a", "x"}, journal::BatchDone{id, false}},
       {}, {true, false, 1, 1, 0, {}, {}}},
      {"the renamed item undone", three, {undo(u1, undo_a(u1, fp))}, {false, false, 3, 1, 1, {{"c", "z"}}, {}}},
      {"an undo of the stopped item proves it was renamed", three,
       {undo(u1, {journal::UndoBegin{u1, id, "c", "z", fp}, journal::UndoItemDone{u1, id, "c", "z"}})},
       {false, false, 3, 2, 1, {}, {}}},
      {"an undo begun but not confirmed", three, {undo(u1, {journal::UndoBegin{u1, id, "a", "x", fp}})},
       {false, false, 3, 1, 0, {{"c", "z"}}, {}}},
      {"an UndoBegin of another file", three, {undo(u1, undo_a(u1, other))}, {false, false, 3, 1, 0, {{"c", "z"}}, {}}},
      {"an undo journal that opens for another batch", three,
       {UndoJournal{u1, {journal::UndoBatchBegin{u1, "b2", "/r", {7, 8}}, journal::UndoBegin{u1, id, "a", "x", fp},
                         journal::UndoRenamed{u1, "a", "x"}}}},
       {false, false, 3, 1, 0, {{"c", "z"}}, {}}},
      {"an undo journal without its opening record", three, {UndoJournal{u1, undo_a(u1, fp)}},
       {false, false, 3, 1, 0, {{"c", "z"}}, {}}},
      {"a record of another batch", {batch_begin, journal::Begin{"b2", "/r", {7, 8}, "a", "x", fp}}, {},
       {false, false, 0, 0, 0, {}, {}}},
      {"two begun and never recorded, in journal order", {batch_begin, begin("z", "1"), begin("a", "2")}, {},
       {false, false, 2, 0, 0, {{"z", "1"}, {"a", "2"}}, {}}},
  };
  for (const Case& c : cases) {
    const BatchOutcome got = tally_batch_outcome(id, c.batch, c.undo);
    const BatchOutcome& w = c.want;
    EXPECT_EQ(std::tie(got.finished, got.cancelled, got.items, got.renamed, got.undone, got.unsettled),
              std::tie(w.finished, w.cancelled, w.items, w.renamed, w.undone, w.unsettled))
        << c.what;
  }
  EXPECT_TRUE(wholly_undone(tally_batch_outcome(id, three, {undo(u1, undo_a(u1, fp))})))
      << "the item a stopped run left unsettled is the disk's to judge";
  EXPECT_FALSE(wholly_undone(tally_batch_outcome(id, three, {})));
  EXPECT_FALSE(wholly_undone(tally_batch_outcome(id, {batch_begin}, {})));
}

// What the start asks, with the folder that was renamed in taken away: the
// answer comes from the journals, never from the files.
TEST(InterruptedBatch, AnsweredFromTheJournalsAlone) {
  Tree t;
  EXPECT_EQ(ask(), Json(nullptr)) << "no journal folder yet";

  const std::string id = run_batch(t);
  EXPECT_EQ(ask(), Json(nullptr)) << "a batch that ended";

  const std::string full = read_text(t.journal(id));
  for (size_t cut : {size_t{1}, size_t{2}, size_t{4}, kBatchLines - 1}) {
    keep_lines(t.journal(id), cut);
    const Json want = cut == 1 ? Json(nullptr) : Json{{"batch_id", id}, {"root_path", t.authorize().path}};
    EXPECT_EQ(ask(), want) << "cut after line " << cut;
    write_text(t.journal(id), full);
  }

  keep_lines(t.journal(id), 5);  // stopped after its second Begin
  const Json want = {{"batch_id", id}, {"root_path", t.authorize().path}};
  fs::rename(t.root, t.base / "moved");
  EXPECT_EQ(ask(), want);
  EXPECT_FALSE(cmd_rename_recovery(id).ok()) << "the probing report needs the folder";
  fs::rename(t.base / "moved", t.root);
  EXPECT_EQ(ask(), want);
}

TEST(InterruptedBatch, NotReportedOnceEverythingRenamedIsUndone) {
  AppState state;
  {
    // Stopped after c's Begin, with c renamed: only its undo shows that.
    Tree t;
    const std::string id = run_batch(t);
    keep_lines(t.journal(id), 8);
    const Json reported = {{"batch_id", id}, {"root_path", t.authorize().path}};
    Result<Json> some = cmd_rename_undo(state, id, std::vector<uint64_t>{0});
    ASSERT_TRUE(some.ok()) << some.error();
    EXPECT_EQ(ask(), reported) << "b is still renamed";

    Result<Json> rest = cmd_rename_undo(state, id, std::nullopt);
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_EQ(rest->size(), 2u);
    EXPECT_EQ(ask(), Json(nullptr));
    const BatchOutcome o = outcome_of(t, id);
    EXPECT_EQ(std::tie(o.items, o.renamed, o.undone), std::make_tuple(3u, 3u, 3u));
    EXPECT_TRUE(o.unsettled.empty());
  }
  {
    // Stopped after b's Begin, before b was renamed: undo leaves b alone.
    Tree t;
    const std::string id = run_batch(t);
    keep_lines(t.journal(id), 5);
    fs::rename(t.root / "y.txt", t.root / "b.txt");
    fs::rename(t.root / "z.txt", t.root / "c.txt");
    EXPECT_EQ(ask()["batch_id"], id);
    Result<Json> all = cmd_rename_undo(state, id, std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->size(), 1u);
    const std::map<std::string, std::string> original = {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}};
    EXPECT_EQ(t.files(), original);
    EXPECT_EQ(ask(), Json(nullptr));
  }
}

// The newest batch is the history's first row; older batches are never
// reported, whatever they hold.
TEST(InterruptedBatch, OnlyTheNewestBatchCounts) {
  Tree t;
  const std::string older = run_batch(t);
  keep_lines(t.journal(older), 5);
  // Creation times in milliseconds must differ for the order to be the history's.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const char* n : {"x.txt", "y.txt", "z.txt"}) fs::remove(t.root / n);
  const std::string newer = run_batch(t);
  EXPECT_EQ(ask(), Json(nullptr));

  keep_lines(t.journal(newer), 4);
  EXPECT_EQ(ask()["batch_id"], newer);

  // An empty journal and a damaged one give no history row, so no newest batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(t.journal(new_uuid_v4()), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(t.journal(new_uuid_v4()), "{\"kind\":\"batch_begin\"\n{}\n");
  EXPECT_EQ(ask()["batch_id"], newer);
}

// The undo journal of `batch` among the Tree's journals (the one there is).
std::string undo_journal_of(const Tree& t, const std::string& batch) {
  for (const std::string& n : t.journal_names()) {
    if (n.rfind(batch + "-undo-", 0) == 0) return n.substr(0, n.size() - 6);
  }
  return "";
}

// An undo run stopped midway leaves its batch partly put back; the start
// reports it, from the journals, unless the newest batch is itself reported.
TEST(InterruptedBatch, AnUndoRunStoppedMidwayIsReported) {
  Tree t;
  AppState state;
  const std::string id = run_batch(t);
  Result<Json> undone = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(ask(), Json(nullptr)) << "an undo run that ended";
  const std::string undo_id = undo_journal_of(t, id);
  ASSERT_FALSE(undo_id.empty());
  const fs::path undo_journal = t.journals / (undo_id + ".jsonl");
  const std::string full = read_text(undo_journal);

  // UndoBatchBegin, then UndoBegin, UndoRenamed, UndoItemDone per item, then
  // UndoBatchDone.
  const Json reported = {{"batch_id", id}, {"root_path", t.authorize().path}, {"undo_batch_id", undo_id}};
  struct Case {
    size_t lines;
    Json want;
    const char* what;
  } cases[] = {
      {1, Json(nullptr), "no item begun"},
      {2, reported, "stopped after its first UndoBegin"},
      {4, reported, "stopped after its first item"},
      {7, reported, "stopped after its second item"},
      {10, Json(nullptr), "every renamed item put back, only its end missing"},
  };
  for (const Case& c : cases) {
    keep_lines(undo_journal, c.lines);
    EXPECT_EQ(ask(), c.want) << c.what;
    write_text(undo_journal, full);
  }

  keep_lines(undo_journal, 4);
  // A newer undo journal that is damaged, or opens for no batch, is passed over.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(t.journals / (id + "-undo-" + new_uuid_v4() + ".jsonl"), "{\n{}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(t.journals / (id + "-undo-" + new_uuid_v4() + ".jsonl"), "");
  EXPECT_EQ(ask(), reported);

  // A newer batch that stopped is what the start reports.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) fs::remove(t.root / n);
  const std::string newer = run_batch(t);
  EXPECT_EQ(ask(), reported) << "a newer batch that ended";
  keep_lines(t.journal(newer), 4);
  EXPECT_EQ(ask(), (Json{{"batch_id", newer}, {"root_path", t.authorize().path}}));
}

// An undo run that put back every item the journals show renamed but did not
// end is still reported while another undo journal of the batch cannot be
// read: that one may tell otherwise, and the answer names it.
TEST(InterruptedBatch, AnUnreadUndoJournalKeepsAStoppedUndoRunReported) {
  Tree t;
  AppState state;
  const std::string id = run_batch(t);
  ASSERT_TRUE(cmd_rename_undo(state, id, std::nullopt).ok());
  const std::string undo_id = undo_journal_of(t, id);
  keep_lines(t.journals / (undo_id + ".jsonl"), 10);
  EXPECT_EQ(ask(), Json(nullptr)) << "every renamed item put back, only its end missing";

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string unread = id + "-undo-" + new_uuid_v4();
  fs::create_directory(t.journals / (unread + ".jsonl"));
  EXPECT_EQ(ask(), (Json{{"batch_id", id},
                         {"root_path", t.authorize().path},
                         {"undo_batch_id", undo_id},
                         {"unread", Json::array({unread})}}));
}

// A sparse file of `size` bytes at `path` that begins with `head`: big on
// paper, nothing on disk.
void make_sparse(const fs::path& path, uint64_t size, const std::string& head = "") {
  write_text(path, head);
  fs::resize_file(path, size);
}

// A journal larger than any batch makes is damaged, and refused from its size
// alone: the start, History, the detail, the report and undo never read it.
TEST(JournalBound, AnOversizedJournalIsPassedOverUnread) {
  Tree t;
  const std::string id = run_batch(t);
  keep_lines(t.journal(id), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string junk = new_uuid_v4();
  make_sparse(t.journal(junk), uint64_t{1} << 30);
  const uint64_t real_bytes = fs::file_size(t.journal(id));

  const JournalReadCounts before = journal_read_counts();
  EXPECT_EQ(ask(), (Json{{"batch_id", id}, {"root_path", t.authorize().path}}));
  const JournalReadCounts after = journal_read_counts();
  EXPECT_EQ(after.bytes - before.bytes, real_bytes) << "only the real journal is read";

  Result<Json> listed = cmd_rename_list_history();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(journal_read_counts().bytes - after.bytes, real_bytes);
  ASSERT_EQ((*listed)[0].size(), 1u);
  EXPECT_EQ((*listed)[0][0]["batch_id"], id);
  const std::vector<std::string> warnings = (*listed)[1];
  const std::string too_large = fill_text(kJournalTooLargeText, std::to_string(uint64_t{1} << 30),
                                          std::to_string(kMaxJournalBytes));
  EXPECT_EQ(warnings.front(), junk + ": " + fill_text(store_texts::kReadLogFailed, too_large));
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& w) { return w.find(too_large) != std::string::npos; }),
            2)
      << "the import refuses it too";

  AppState state;
  for (const Result<Json>& r : {cmd_rename_batch_detail(junk), cmd_rename_recovery(junk), cmd_rename_undo(state, junk, {})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(too_large), std::string::npos) << r.error();
  }
  EXPECT_EQ(journal_read_counts().bytes - after.bytes, real_bytes);
}

// The bound is what the longest lines of a 2,000-item batch and its undo add
// up to, with room to spare: half as much again.
TEST(JournalBound, HoldsTheLargestBatchAndHalfAgain) {
  const std::string path = "/" + std::string(4094, '\x01');
  const std::string name(255, '\x01');
  const std::string id = new_uuid_v4();
  const std::string undo_id = id + "-undo-" + new_uuid_v4();
  const Fingerprint fp{{~uint64_t{0}, ~uint64_t{0}}, std::string(64, 'f'), ~uint64_t{0}, ~uint64_t{0}};
  const FileIdentity root{~uint64_t{0}, ~uint64_t{0}};
  // A failure text can hold the folder's whole path and a name.
  const std::string failure = "目录路径形态异常，拒绝: " + path + "/" + name;
  auto size = [](const JournalRecord& r) { return serialize_journal_record(r).size() + 1; };
  const uint64_t per_item = size(journal::Begin{id, path, root, name, name, fp}) +
                            std::max(size(journal::Renamed{id, name, name}) + size(journal::ItemDone{id, name, name}),
                                     size(journal::ItemFailed{id, name, name, failure})) +
                            size(journal::UndoBegin{undo_id, id, name, name, fp}) +
                            size(journal::UndoRenamed{undo_id, name, name}) +
                            size(journal::UndoItemDone{undo_id, id, name, name});
  const uint64_t framing = size(journal::BatchBegin{id, path, root}) + size(journal::BatchDone{id, true}) +
                           size(journal::UndoBatchBegin{undo_id, id, path, root}) +
                           size(journal::UndoBatchDone{undo_id, id});
  EXPECT_LE(3 * (2000 * per_item + framing) / 2, kMaxJournalBytes);
}

// Newer unreadable journals use up what a start may read: past that it
// announces nothing rather than read on.
TEST(JournalBound, AStartReadsABoundedAmountInAll) {
  Tree t;
  const std::string id = run_batch(t);
  keep_lines(t.journal(id), 5);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    make_sparse(t.journal(new_uuid_v4()), kMaxJournalBytes / 2 + 1, "\xff");
  }
  const JournalReadCounts before = journal_read_counts();
  EXPECT_EQ(ask(), Json(nullptr));
  EXPECT_LE(journal_read_counts().bytes - before.bytes, kMaxJournalBytes);
}

// A damaged last line with no line feed after it is looked at once more to
// tell a torn tail; that look reads the tail, not the whole file again, so
// a start stays within what it may read and goes on past such a journal.
TEST(JournalBound, ATornTailIsLookedAtWithoutReadingTheJournalAgain) {
  Tree t;
  const std::string id = run_batch(t);
  keep_lines(t.journal(id), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One line of NULs with no line feed: a torn tail and nothing else.
  make_sparse(t.journal(new_uuid_v4()), kMaxJournalBytes / 4 * 3);
  const JournalReadCounts before = journal_read_counts();
  EXPECT_EQ(ask(), (Json{{"batch_id", id}, {"root_path", t.authorize().path}}));
  EXPECT_LE(journal_read_counts().bytes - before.bytes, kMaxJournalBytes);
}

// The torn-tail rule's second look costs the start one byte of what it may
// read: a newer journal with a torn tail and an older batch whose sizes add
// up to one byte under the budget leave no room for both looks, so the
// start reads no further and announces nothing.
TEST(JournalBound, AStartChargesTheSecondLookAtATornTail) {
  Tree t;
  const std::string id = run_batch(t);
  keep_lines(t.journal(id), 5);
  const uint64_t older = fs::file_size(t.journal(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Whole records that give no row, then part of one: every line within
  // the line bound, fewer lines than kMaxJournalLines.
  const std::string junk = new_uuid_v4();
  const std::string line =
      serialize_journal_record(journal::Renamed{junk, std::string(16000, 'a'), "b"}) + "\n";
  const uint64_t target = kMaxJournalBytes - older - 1;
  const uint64_t whole = (target - 1000) / line.size();
  ASSERT_LT(whole, kMaxJournalLines);
  const std::string torn_head = R"({"kind":"renamed","source":")";
  const uint64_t rest = target - whole * line.size();
  ASSERT_LT(rest, kMaxJournalLineBytes);
  {
    std::ofstream out(t.journal(junk), std::ios::binary);
    for (uint64_t i = 0; i < whole; ++i) out << line;
    out << torn_head << std::string(rest - torn_head.size(), 'a');
  }
  ASSERT_EQ(fs::file_size(t.journal(junk)) + older, kMaxJournalBytes - 1);
  EXPECT_EQ(ask(), Json(nullptr));
  fs::remove(t.journal(junk));
}

}  // namespace
}  // namespace brindle::test
