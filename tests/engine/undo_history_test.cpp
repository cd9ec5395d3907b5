// rename_undo, rename_list_history and rename_batch_detail on real journals.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "engine/execute.h"
#include "engine/history.h"
#include "engine/store/history_db.h"
#include "engine/store/history_import.h"
#include "engine/undo.h"
#include "fixture.h"
#include "lib/rename_commands.h"

namespace brindle::test {
namespace {

std::vector<std::string> undo_journals(const Tree& t) {
  std::vector<std::string> out;
  for (const std::string& n : t.journal_names()) {
    if (n.find("-undo-") != std::string::npos) out.push_back(n.substr(0, n.size() - 6));
  }
  return out;
}

TEST(Undo, RestoresEveryRenamedFileUnderItsOwnJournalAndOnlyOnce) {
  Tree t;
  const std::string id = run_batch(t);
  AppState state;
  state.cancel_requested->store(true);  // an old cancel does not stop a new run
  Result<Json> r = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"([{"source":"a.txt","target":"x.txt","ok":true,"error":""},)"
                       R"({"source":"b.txt","target":"y.txt","ok":true,"error":""},)"
                       R"({"source":"c.txt","target":"z.txt","ok":true,"error":""}])");
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}}));
  const std::vector<std::string> undo = undo_journals(t);
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(undo[0].size(), 78u);
  EXPECT_EQ(t.kinds(undo[0]),
            (std::vector<std::string>{"undo_batch_begin", "undo_begin", "undo_renamed", "undo_item_done", "undo_begin",
                                      "undo_renamed", "undo_item_done", "undo_begin", "undo_renamed", "undo_item_done",
                                      "undo_batch_done"}));

  // Twice: nothing left, nothing written.
  r = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json::array());
  EXPECT_EQ(undo_journals(t).size(), 1u);

  // The detail lists them as undone; an undo of the undo finds nothing.
  Result<Json> d = cmd_rename_batch_detail(id);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ((*d)["undoable"], Json::array());
  EXPECT_EQ((*d)["undone"].dump(), R"([["a.txt","x.txt"],["b.txt","y.txt"],["c.txt","z.txt"]])");
  r = cmd_rename_undo(state, undo[0], std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json::array());
  EXPECT_EQ(cmd_rename_undo(state, undo[0], std::vector<uint64_t>{0}).error(), "撤销索引越界 0");
  Result<Json> rec = cmd_rename_recovery(undo[0]);
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(rec->dump(),
            R"({"batch_id":")" + undo[0] + R"(","root_path":"","items":[],"corrupt_lines":[],"finished":false})");
  EXPECT_FALSE(state.task_busy.busy);
}

TEST(Undo, ChosenIndexesRunInTheGivenOrderAndBadOnesAreRefused) {
  struct Case {
    std::vector<uint64_t> indexes;
    std::string error;
    std::vector<std::string> processed;  // sources, in result order
  };
  const std::vector<Case> cases = {
      {{2, 0}, "", {"c.txt", "a.txt"}},
      {{}, "", {}},
      {{1, 1}, "重复的撤销索引 1", {}},
      {{3}, "撤销索引越界 3", {}},
      {{7, 7}, "撤销索引越界 7", {}},
  };
  for (const Case& c : cases) {
    Tree t;
    const std::string id = run_batch(t);
    AppState state;
    Result<Json> r = cmd_rename_undo(state, id, c.indexes);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(undo_journals(t).empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> sources;
    for (const Json& i : *r) sources.push_back(i["source"]);
    EXPECT_EQ(sources, c.processed);
    EXPECT_EQ(undo_journals(t).size(), c.processed.empty() ? 0u : 1u);
  }
}

// The detail showed a->x, b->y, c->z as undoable; then a file changed and its
// item left the list, moving the positions behind it. Positions sent with the
// names the detail showed there undo exactly those items, or nothing.
TEST(Undo, ChosenNamesThatNoLongerMatchTheirPositionsRefuseAndUndoNothing) {
  const std::string kChanged = "可撤销列表已变化，请重新查看后再选择";
  struct Case {
    const char* what;
    const char* changed;                // the target whose file changes after the detail
    std::vector<uint64_t> indexes;      // positions in the detail's list
    bool with_names;                    // the names the detail showed there
    std::string error;
    std::vector<std::string> undone;    // sources put back, in result order
  } cases[] = {
      {"the chosen b behind a changed a", "x.txt", {1}, true, kChanged, {}},
      {"the same call without names takes c", "x.txt", {1}, false, "", {"c.txt"}},
      {"the last position, gone from the shorter list", "x.txt", {2}, true, kChanged, {}},
      {"one of two positions moved", "x.txt", {0, 1}, true, kChanged, {}},
      {"a change behind the chosen item moves nothing", "z.txt", {1, 0}, true, "", {"b.txt", "a.txt"}},
      {"nothing changed", nullptr, {2, 1}, true, "", {"c.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    const std::string id = run_batch(t);
    Result<Json> d = cmd_rename_batch_detail(id);
    ASSERT_TRUE(d.ok()) << d.error();
    std::vector<UndoItemName> names;
    for (uint64_t i : c.indexes) names.push_back({(*d)["undoable"][i]["source"], (*d)["undoable"][i]["target"]});
    if (c.changed != nullptr) t.put(c.changed, "changed by someone");
    const auto before = t.files();

    AppState state;
    Result<Json> r = cmd_rename_undo(state, id, c.indexes, c.with_names ? std::optional(names) : std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << r->dump();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(undo_journals(t).empty());
      EXPECT_EQ(t.files(), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      std::vector<std::string> sources;
      for (const Json& i : *r) {
        EXPECT_EQ(i["ok"], true) << i.dump();
        sources.push_back(i["source"]);
      }
      EXPECT_EQ(sources, c.undone);
    }
    EXPECT_FALSE(state.task_busy.busy);
  }
}

TEST(Undo, AnOldNameTakenMeanwhileIsNeverOverwrittenAndStaysUndoable) {
  Tree t;
  const std::string id = run_batch(t);
  AppState state;
  {
    RenameHookScope hook(state, [&](const std::string&, const std::string& to) {
      if (to == "a.txt") t.put("a.txt", "newcomer");
      return ok_status();
    });
    Result<Json> r = cmd_rename_undo(state, id, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0]["error"], "原路径已被新文件占用，原子拒绝覆盖");
    EXPECT_EQ((*r)[1]["ok"], true);
  }
  EXPECT_EQ(t.files()["a.txt"], "newcomer");
  EXPECT_EQ(t.files()["x.txt"], "alpha");
  EXPECT_EQ(t.kinds(undo_journals(t)[0]),
            (std::vector<std::string>{"undo_batch_begin", "undo_begin", "undo_begin", "undo_renamed", "undo_item_done",
                                      "undo_begin", "undo_renamed", "undo_item_done", "undo_batch_done"}));
  // With the newcomer gone, the item is still renamed and can be undone.
  fs::remove(t.root / "a.txt");
  Result<Json> again = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0]["ok"], true);
  EXPECT_EQ(t.files()["a.txt"], "alpha");
}

TEST(Undo, CancelAfterTheFirstItemEndsTheJournalCleanly) {
  Tree t;
  const std::string id = run_batch(t);
  AppState state;
  RenameHookScope hook(state, [&](const std::string&, const std::string&) {
    state.cancel_requested->store(true);
    return ok_status();
  });
  Result<Json> r = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(t.kinds(undo_journals(t)[0]),
            (std::vector<std::string>{"undo_batch_begin", "undo_begin", "undo_renamed", "undo_item_done",
                                      "undo_batch_done"}));
}

TEST(Undo, AMissingJournalIsTheReadersFailureAndWritesNothing) {
  Tree t;
  AppState state;
  const std::string id = new_uuid_v4();
  Result<Json> r = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("读取日志失败: ", 0), 0u) << r.error();
  EXPECT_TRUE(t.journal_names().empty());
  EXPECT_EQ(cmd_rename_recovery(id).error(), r.error());
  EXPECT_EQ(cmd_rename_batch_detail(id).error(), r.error());
}

TEST(History, ListsBatchesNewestFirstWithAWarningPerSkippedJournal) {
  Tree t;
  Result<Json> empty = cmd_rename_list_history();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->dump(), "[[],[]]");
  EXPECT_TRUE(fs::is_directory(t.journals));

  const std::string first = run_batch(t);
  AppState state;
  ASSERT_TRUE(cmd_rename_undo(state, first, std::vector<uint64_t>{1}).ok());
  const std::string missing = new_uuid_v4();
  const std::string orphan_undo = missing + "-undo-" + new_uuid_v4();
  write_text(t.journals / (orphan_undo + ".jsonl"), "");
  write_text(t.journals / "a.b.jsonl", "");
  write_text(t.journals / "notes.JSONL", "");
  const std::string damaged = new_uuid_v4();
  write_text(t.journals / (damaged + ".jsonl"), "{\n\n{\n");
  const std::string empty_journal = new_uuid_v4();
  write_text(t.journals / (empty_journal + ".jsonl"), "");
  const std::string only_begin = new_uuid_v4();
  write_text(t.journals / (only_begin + ".jsonl"),
             R"({"kind":"batch_begin","batch_id":")" + only_begin +
                 R"(","root_path":"/r","root_identity":{"volume_serial":1,"file_index":2}})" + "\n");

  Result<Json> r = cmd_rename_list_history();
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& rows = (*r)[0];
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, Json> by_id;
  for (const Json& row : rows) by_id[row["batch_id"]] = row;
  EXPECT_EQ(by_id[first]["item_count"], 3);
  EXPECT_EQ(by_id[first]["root_path"], t.authorize().path);
  EXPECT_EQ(by_id[first]["label"], "");
  // What became of each batch, one state per row in the rows' order: the
  // first ran to its end and one of its three renames was undone; the other
  // stopped before its end.
  Result<Json> states = cmd_rename_batch_states();
  ASSERT_TRUE(states.ok()) << states.error();
  ASSERT_EQ(states->size(), rows.size());
  std::map<std::string, Json> state_of;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*states)[i]["batch_id"], rows[i]["batch_id"]);
    state_of[(*states)[i]["batch_id"]] = (*states)[i];
  }
  auto outcome = [&](const std::string& id) {
    const Json& s = state_of[id];
    return std::make_tuple(s["finished"].get<bool>(), s["cancelled"].get<bool>(), s["renamed"].get<uint64_t>(),
                           s["undone"].get<uint64_t>(), s["unsettled"].size());
  };
  EXPECT_EQ(outcome(first), std::make_tuple(true, false, uint64_t{3}, uint64_t{1}, size_t{0}));
  EXPECT_EQ(outcome(only_begin), std::make_tuple(false, false, uint64_t{0}, uint64_t{0}, size_t{0}));
  EXPECT_EQ(by_id[only_begin]["item_count"], 0);
  EXPECT_EQ(by_id[only_begin]["root_path"], "/r");
  EXPECT_EQ(rows[0].begin().key(), "batch_id");
  EXPECT_GE(rows[0]["started_ms"].get<uint64_t>(), rows[1]["started_ms"].get<uint64_t>());

  std::vector<std::string> warnings = (*r)[1];
  std::vector<std::string> want = {damaged + ": 日志第 [1, 3] 行损坏", orphan_undo + ": 原批次 " + missing + " 不存在，undo 日志保留",
                                   "a.b: 非法批次文件名，已跳过（文件保留）"};
  // The listing's own warnings come first, in name order; the import's follow.
  std::vector<std::string> listing_part;
  for (const std::string& w : warnings) {
    if (std::find(want.begin(), want.end(), w) != want.end()) listing_part.push_back(w);
  }
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end(), [&](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(':')) < b.substr(0, b.find(':'));
  });
  EXPECT_EQ(listing_part, sorted_want);
  EXPECT_EQ(std::vector<std::string>(warnings.begin(), warnings.begin() + 3), sorted_want);
}

TEST(History, DetailListsUndoableItemsWithTheirRecordedValues) {
  Tree t;
  const std::string id = run_batch(t);
  AppState state;
  ASSERT_TRUE(cmd_rename_undo(state, id, std::vector<uint64_t>{1}).ok());
  t.put("z.txt", "changed");  // c.txt's file changed: in neither list
  Result<Json> d = cmd_rename_batch_detail(id);
  ASSERT_TRUE(d.ok()) << d.error();
  struct stat st {};
  ASSERT_EQ(::stat((t.root / "x.txt").c_str(), &st), 0);
  const PlanItem a = [&] {
    PlanItem i = t.item("x.txt", "-");
    return i;
  }();
  Json identity = file_identity_json(a.fingerprint.identity);
  EXPECT_EQ(d->dump(), R"({"batch_id":")" + id + R"(","root_path":")" + t.authorize().path +
                           R"(","corrupt_lines":[],"undoable":[{"source":"a.txt","target":"x.txt","identity":)" +
                           identity.dump() + R"(,"sha256":")" + sha256_hex("alpha") +
                           R"(","size":5,"modified_ms":)" + std::to_string(a.fingerprint.modified_ms) +
                           R"(}],"undone":[["b.txt","y.txt"]]})");
}


// A history view opened while a batch runs: the view's import works through a
// large history while the batch mirrors every journal line on a connection of
// its own. The batch's mirror may wait for the import's inserts but must
// never run into its busy limit, which would stop the run.
// The import after a listing takes the listing's looks at the journals for
// its own: once the folder has settled it is skipped on them alone, and a
// journal changed since is noticed through them.
TEST(History, ImportAfterAListingUsesTheListingsLooks) {
  Tree t;
  const std::string id = run_batch(t);
  AppState state;
  ASSERT_TRUE(cmd_rename_undo(state, id, std::nullopt).ok());
  HistoryDbOptions settled;
  settled.settle_ms = 0;
  auto listing_then_import = [&] {
    Result<HistoryScan> scan = scan_history(t.journals, nullptr);
    EXPECT_TRUE(scan.ok());
    ImportStats stats;
    Result<std::vector<std::string>> r = import_journal_dir(t.journals, settled, &stats, &scan->listed);
    EXPECT_TRUE(r.ok() && r->empty());
    return stats;
  };
  bool skipped = false;
  for (int round = 0; round < 6 && !skipped; ++round) skipped = listing_then_import().folder_unchanged;
  ASSERT_TRUE(skipped);
  EXPECT_EQ(listing_then_import().files_unchanged, 2u);  // the batch and its undo journal

  const std::string undo = undo_journals(t).at(0);
  struct stat before {};
  ASSERT_EQ(::stat(t.journal(undo).c_str(), &before), 0);
  for (;;) {  // until the file clock has moved on, so that the append shows
    write_text(t.journals / "probe", "");
    struct stat probe {};
    ASSERT_EQ(::stat((t.journals / "probe").c_str(), &probe), 0);
    if (probe.st_ctim.tv_sec != before.st_ctim.tv_sec || probe.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
  }
  write_text(t.journal(undo), read_text(t.journal(undo)) + "\n");
  const ImportStats after = listing_then_import();
  EXPECT_FALSE(after.folder_unchanged);
  EXPECT_EQ(after.files_unchanged, 1u);
}

TEST(History, ImportOfALargeHistoryBesideARunningBatchNeverStopsIt) {
  Tree t;
  fs::create_directories(t.journals);
  {
    // 30 finished batches of 2,000 lines whose rows are in the database
    // already, as an earlier version's import left them, and 5 whose rows
    // are not.
    Result<HistoryDb> db = open_history_db(t.journals);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_EQ(sqlite3_exec(db->handle(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int j = 0; j < 35; ++j) {
      const std::string id = new_uuid_v4();
      std::string text;
      for (uint64_t line = 1; line <= 2000; ++line) {
        const JournalRecord rec = journal::Renamed{id, "IMG_" + std::to_string(line) + ".jpg", "旅行-" + std::to_string(line) + ".jpg"};
        text += serialize_journal_record(rec) + "\n";
        if (j < 30) {
          ASSERT_TRUE(insert_history_record(*db, id + ".jsonl", line, rec).ok());
        }
      }
      write_text(t.journal(id), text);
    }
    ASSERT_EQ(sqlite3_exec(db->handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }

  std::vector<std::pair<std::string, std::string>> renames;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(1000 + i);
    t.put("f" + n + ".txt", n);
    renames.emplace_back("f" + n + ".txt", "g" + n + ".txt");
  }
  ExecuteContext ctx{t.journals, t.authorize().path, t.plan(renames), new_uuid_v4(), nullptr,
                     std::make_shared<std::atomic<bool>>(false), {}};

  // The batch starts once the first import has begun, whichever thread the
  // machine runs first; how many imports follow depends on its speed.
  std::atomic<bool> finished{false}, importing{false};
  std::vector<std::string> import_texts;
  std::thread viewer([&] {
    while (!finished.load()) {
      importing = true;
      Result<std::vector<std::string>> r = import_journal_dir(t.journals);
      if (!r.ok()) {
        import_texts.push_back(r.error());
      } else {
        // A line the batch is writing just now may be half there.
        for (const std::string& text : *r) {
          if (text.find(ctx.batch_id) == std::string::npos) import_texts.push_back(text);
        }
      }
    }
  });
  while (!importing.load()) std::this_thread::yield();
  Result<ExecuteOutcome> run = execute_plan(ctx);
  finished = true;
  viewer.join();

  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->items.size(), 300u);
  for (const ExecuteItemResult& item : run->items) EXPECT_TRUE(item.ok) << item.source_name << ": " << item.error;
  EXPECT_FALSE(run->cancelled);
  EXPECT_TRUE(import_texts.empty()) << import_texts[0];
  EXPECT_EQ(t.kinds(ctx.batch_id).back(), "batch_done");
  Result<std::vector<std::string>> after = import_journal_dir(t.journals);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace brindle::test
