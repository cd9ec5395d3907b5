// The batch analysis and the recovery report, on journals written by a real
// run and then edited by hand, and on folders changed after the run.
#include "engine/analysis.h"
#include "engine/execute.h"
#include "engine/recovery.h"
#include "engine/store/journal_text.h"
#include "engine/undo.h"
#include "fixture.h"
#include "lib/rename_commands.h"

namespace brindle::test {
namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Puts a line feed after every line, the last included. Whatever a case breaks is therefore read
// as damage, not as a torn tail; a test of a torn tail has to use write_text directly.
void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  write_text(p, s);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text,
// as in the original_batch_id edit below, does not loop. The searched text must not be empty. If
// it is not found, the string comes back unchanged and the case fails for want of its refusal.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Keeps the kinds in the report's item order and drops the reasons. Tests that care about the
// reason compare the whole ItemState.
std::vector<ItemStateKind> states(const RecoveryReport& r) {
  std::vector<ItemStateKind> out;
  for (const RecoveryItem& i : r.items) out.push_back(i.state.kind);
  return out;
}

// Comparing the dumped text fixes key order, item order and the absence of a reason key all at
// once. The folder path is taken from authorize(), the same spelling the hand edits below search
// for in the journal.
TEST(Analysis, AFinishedBatchIsRenamedEverywhereAndTheReportHasTheExactForm) {
  Tree t;
  const std::string id = run_batch(t);
  Result<Json> r = cmd_rename_recovery(id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"batch_id":")" + id + R"(","root_path":")" + t.authorize().path +
                           R"(","items":[{"state":"renamed","source":"a.txt","target":"x.txt"},)"
                           R"({"state":"renamed","source":"b.txt","target":"y.txt"},)"
                           R"({"state":"renamed","source":"c.txt","target":"z.txt"}],"corrupt_lines":[],"finished":true})");
}

// Journals edited by hand: each is refused with its text, and undo renames
// nothing.
TEST(Analysis, InconsistentJournalsAreRefusedWithOneText) {
  // An edit works on the lines of a real three-item journal: l[0] opens the batch, l[1], l[4] and
  // l[7] are the Begins of a, b and c, and the last line closes it. An edit relies on these
  // positions, so a change in what a run writes per item shifts them.
  struct Case {
    const char* name;
    // Edits the journal lines; `id` is the batch id, `root` the folder path.
    std::function<void(std::vector<std::string>&, const std::string& id, const std::string& root)> edit;
    // An empty text marks a case that must be accepted; any other is the exact error wanted from
    // all three commands.
    std::function<std::string(const std::string& id)> text;
  };
  // A well-formed id, so the record is refused for belonging elsewhere and not for the form of its
  // id.
  const std::string other = "11111111-2222-4333-8444-555555555555";
  const std::vector<Case> cases = {
      {"record of another batch",
       [&](auto& l, const std::string& id, auto&) { l[4] = replace_all(l[4], id, other); },
       [&](const std::string& id) { return "日志血缘错误：记录批次 " + other + " 不属于批次 " + id + "，拒绝解析"; }},
      {"begin for a file outside the folder",
       [](auto& l, auto&, auto&) { l[1] = replace_all(l[1], R"("source":"a.txt")", R"("source":"../a.txt")"); },
       [](auto&) { return std::string(R"(日志中名称非法（含路径成分）: "../a.txt"，拒绝解析)"); }},
      {"target with a slash",
       [](auto& l, auto&, auto&) { l[1] = replace_all(l[1], R"("target":"x.txt")", R"("target":"sub/x.txt")"); },
       [](auto&) { return std::string(R"(日志中名称非法（含路径成分）: "sub/x.txt"，拒绝解析)"); }},
      {"target that is ..",
       [](auto& l, auto&, auto&) { l[1] = replace_all(l[1], R"("target":"x.txt")", R"("target":"..")"); },
       [](auto&) { return std::string(R"(日志中名称非法（含路径成分）: ".."，拒绝解析)"); }},
      {"begin in another folder",
       [](auto& l, auto&, const std::string& root) {
         // Only b's Begin is changed, so the journal contradicts itself: its other records still
         // name the real folder.
         l[4] = replace_all(l[4], "\"root_path\":\"" + root + "\"", R"("root_path":"/etc")");
       },
       [](auto&) { return std::string("日志内 root 路径不一致，拒绝解析"); }},
      {"same folder written differently is the same folder",
       [](auto& l, auto&, const std::string& root) {
         // Two extra slashes at the end leave the folder the same, the rule that the
         // same_root_path checks further down state directly.
         l[4] = replace_all(l[4], "\"root_path\":\"" + root + "\"", "\"root_path\":\"" + root + "//\"");
       },
       [](auto&) { return std::string(); }},
      {"duplicate begin",
       [](auto& l, auto&, auto&) { l.insert(l.begin() + 4, l[1]); },
       [](auto&) { return std::string("日志中重复的 Begin（a.txt → x.txt），拒绝解析"); }},
      {"damaged lines",
       [](auto& l, auto&, auto&) {
         // Both forms of damage, a record cut in half and a lone brace, are gathered into one
         // message. Lines count from one there, so indexes 2 and 6 are reported as 3 and 7.
         l[2] = l[2].substr(0, l[2].size() / 2);
         l[6] = "{";
       },
       [](auto&) { return std::string("日志第 [3, 7] 行损坏，拒绝解析；原始日志已保留，需人工处理"); }},
      {"bad record wins over a damaged line",
       [](auto& l, auto&, auto&) {
         l[6] = "{";
         l[4] = replace_all(l[4], R"("source":"b.txt")", R"("source":"b\\c")");
       },
       [](auto&) { return std::string(R"(日志中名称非法（含路径成分）: "b\\c"，拒绝解析)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree and a fresh run for every case, since the edit spoils the journal for the next
    // one.
    Tree t;
    const std::string id = run_batch(t);
    std::vector<std::string> lines = lines_of(t.journal(id));
    c.edit(lines, id, t.authorize().path);
    write_lines(t.journal(id), lines);
    const std::string want = c.text(id);
    // Taken after the edit and before the commands, so the comparison below shows what the
    // commands did to the files.
    const auto before = t.files();
    AppState state;
    // For an accepted journal the recovery alone is asked; the undo is skipped here, as it would
    // succeed and rename files.
    if (want.empty()) {
      EXPECT_TRUE(cmd_rename_recovery(id).ok());
      continue;
    }
    // Recovery, undo and batch detail must refuse with the very same text, so whichever the user
    // opens first tells the same story.
    EXPECT_EQ(cmd_rename_recovery(id).error(), want);
    EXPECT_EQ(cmd_rename_undo(state, id, std::nullopt).error(), want);
    EXPECT_EQ(cmd_rename_batch_detail(id).error(), want);
    EXPECT_EQ(t.files(), before);
    // The undo was refused before it created a journal of its own; a leftover undo journal would
    // be read along with the batch next time.
    EXPECT_EQ(t.journal_names(), std::vector<std::string>{id + ".jsonl"});
  }
}

// Undo journals edited or written by hand.
TEST(Analysis, InconsistentUndoJournalsAreRefused) {
  struct Case {
    const char* name;
    // Takes the lines of a real undo of item a and returns the edited ones: the opening
    // UndoBatchBegin at 0, UndoBegin at 1, UndoRenamed at 2, and at least one more line at 3.
    std::function<std::vector<std::string>(const std::vector<std::string>& undo, const std::string& undo_id)> edit;
    std::function<std::string(const std::string& undo_id)> text;
  };
  const std::vector<Case> cases = {
      {"records reordered: UndoRenamed before its UndoBegin",
       [](auto undo, auto&) {
         // For an item the order counts: a confirmation has to find its UndoBegin already read.
         std::swap(undo[1], undo[2]);
         return undo;
       },
       [](const std::string& u) { return u + ": UndoRenamed（a.txt → x.txt）无对应 UndoBegin，拒绝（日志保留）"; }},
      {"UndoBatchBegin placed last is accepted",
       [](auto undo, auto&) {
         // Moves the opening record to the end and keeps the rest in order. Unlike the item
         // records, it is required to be present but not to come first.
         std::rotate(undo.begin(), undo.begin() + 1, undo.end());
         return undo;
       },
       [](auto&) { return std::string(); }},
      {"undo of another batch",
       [](auto undo, auto&) {
         // Puts an f in front of the id inside the record while the file name stays right, so the
         // file is still picked up for this batch and then refused for what it says.
         undo[0] = replace_all(undo[0], R"("original_batch_id":")", R"("original_batch_id":"f)");
         return undo;
       },
       [](const std::string& u) {
         // An undo id is the batch id, then -undo-, then another UUID. A UUID in its dashed form
         // has 36 characters, so the first 36 give back the batch id.
         return u + ": 血缘不指向 " + u.substr(0, 36) + "，拒绝（日志保留）";
       }},
      {"UndoBegin that matches no Begin",
       [](auto undo, auto&) {
         // The 5 is the length of alpha, the content of a.txt. The names still match the original
         // Begin, so this shows that the recorded size takes part in the match as well.
         undo[1] = replace_all(undo[1], R"("size":5)", R"("size":6)");
         return undo;
       },
       [](const std::string& u) { return u + ": UndoBegin（a.txt → x.txt）不对应原批次任何 Begin，拒绝（日志保留）"; }},
      {"damaged line and a journal without UndoBatchBegin are named together",
       [](auto undo, auto&) {
         undo[3] = "{\"kind\":";
         return undo;
       },
       [](const std::string& u) {
         // Problems of several undo journals are joined in one message, so the user sees all of
         // them at once and not one per attempt.
         return "关联撤销日志存在问题，拒绝自动处理（原始日志保留）: " + u + ": 日志第 [4] 行损坏; " + u.substr(0, 36) +
                "-undo-ffffffff-ffff-4fff-bfff-ffffffffffff: 无 UndoBatchBegin 开篇记录，拒绝";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string id = run_batch(t);
    AppState state;
    // Undoes item 0 alone, which gives a real undo journal about a.txt and leaves b and c renamed.
    Result<Json> undone = cmd_rename_undo(state, id, std::vector<uint64_t>{0});
    ASSERT_TRUE(undone.ok()) << undone.error();
    std::string undo_name;
    // The batch journal has no -undo- in its name, so the one match is the journal this undo
    // wrote.
    for (const std::string& n : t.journal_names()) {
      if (n.find("-undo-") != std::string::npos) undo_name = n;
    }
    // Cuts off the six characters of .jsonl.
    const std::string undo_id = undo_name.substr(0, undo_name.size() - 6);
    write_lines(t.journals / undo_name, c.edit(lines_of(t.journals / undo_name), undo_id));
    // The second undo journal is added by a word in the case's name. Renaming that case without
    // the word together would leave the file out and break its expected text.
    if (std::string(c.name).find("together") != std::string::npos) {
      // No lowercase version 4 UUID sorts after this one, so in name order this file follows the
      // real undo journal, as the expected message has it.
      const std::string stem = id + "-undo-ffffffff-ffff-4fff-bfff-ffffffffffff";
      // Both ids in the record are right and the line is complete; the missing opening record is
      // its one defect.
      write_text(t.journals / (stem + ".jsonl"), R"({"kind":"undo_batch_done","batch_id":")" + stem +
                                                     R"(","original_batch_id":")" + id + "\"}\n");
    }
    const std::string want = c.text(undo_id);
    const auto before = t.files();
    if (want.empty()) {
      Result<RecoveryReport> r = run_recovery_analysis(EngineEnv{}, id);
      ASSERT_TRUE(r.ok()) << r.error();
      // With its opening record at the end the journal still counts in full: a is undone, b and c
      // stay renamed.
      EXPECT_EQ(states(*r), (std::vector{ItemStateKind::kUndone, ItemStateKind::kRenamed, ItemStateKind::kRenamed}));
      continue;
    }
    EXPECT_EQ(cmd_rename_recovery(id).error(), want);
    EXPECT_EQ(cmd_rename_undo(state, id, std::nullopt).error(), want);
    // The files are those left by the first, genuine undo; the refused second one must not move b
    // or c.
    EXPECT_EQ(t.files(), before);
  }
}

// Which files of the folder are read as undo journals of the batch: each file
// here holds a line that no undo journal may hold, so a file that is read
// refuses the analysis, and one that is passed over changes nothing.
TEST(Analysis, OnlyTheBatchsOwnUndoJournalsAreRead) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  struct Case {
    // The stem is kept apart from the extension because the record inside the file, and the error
    // text, name the stem alone.
    std::function<std::string(const std::string& id)> file_stem;  // + extension below
    const char* extension;
    bool read;
  };
  // The prefix made of the batch id and -undo- decides, even with nothing after it, although
  // is_usable_batch_id refuses such an id. Reading more than needed errs towards a refusal. The
  // extension must match in case, and the second dash belongs to the prefix.
  const std::vector<Case> cases = {
      {[](const std::string& id) { return id + "-undo-"; }, ".jsonl", true},
      {[](const std::string& id) { return id + "-undo-" + id; }, ".jsonl", true},
      {[](const std::string& id) { return id + "-undo-" + id; }, ".JSONL", false},
      {[&](const std::string&) { return other + "-undo-" + other; }, ".jsonl", false},
      {[](const std::string& id) { return id + "-undo"; }, ".jsonl", false},
  };
  for (const Case& c : cases) {
    Tree t;
    const std::string id = run_batch(t);
    const std::string stem = c.file_stem(id);
    SCOPED_TRACE(stem + c.extension);
    write_text(t.journals / (stem + c.extension),
               R"({"kind":"undo_batch_done","batch_id":")" + stem + R"(","original_batch_id":")" + id + "\"}\n");
    Result<RecoveryReport> r = run_recovery_analysis(EngineEnv{}, id);
    if (c.read) {
      EXPECT_EQ(r.error(), "关联撤销日志存在问题，拒绝自动处理（原始日志保留）: " + stem + ": 无 UndoBatchBegin 开篇记录，拒绝");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // Had the file been read, its lack of an opening record would have refused the batch; three
      // renamed items show it was passed over.
      EXPECT_EQ(states(*r), (std::vector{ItemStateKind::kRenamed, ItemStateKind::kRenamed, ItemStateKind::kRenamed}));
    }
  }
}

// A crash while a line is written leaves it without its line feed: the step
// it announces never happened, so it is read as not written. The same text
// with its line feed is damage and is refused.
TEST(Analysis, ATornTailIsNotWrittenButDamageIsRefused) {
  Tree t;
  const std::string id = run_batch(t);
  std::vector<std::string> lines = lines_of(t.journal(id));
  // Keeps the opening record, three records each for a and b, and c's Begin. Nothing confirms c
  // any more and nothing closes the batch.
  lines.resize(8);  // up to c's Begin
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  // Breaks off inside the batch id, so it cannot be parsed; what follows it, a line feed or
  // nothing, decides between the two outcomes.
  const std::string torn = R"({"kind":"renamed","batch_id":")";
  write_text(t.journal(id), text + torn);
  Result<RecoveryReport> r = run_recovery_analysis(EngineEnv{}, id);
  ASSERT_TRUE(r.ok()) << r.error();
  // The closing record was cut off, and the batch counts as unfinished.
  EXPECT_FALSE(r->finished);
  // c is renamed although the journal holds just its Begin: the disk shows the recorded file under
  // z.txt, and that settles it.
  EXPECT_EQ(states(*r), (std::vector{ItemStateKind::kRenamed, ItemStateKind::kRenamed, ItemStateKind::kRenamed}));

  write_text(t.journal(id), text + torn + "\n");
  EXPECT_EQ(run_recovery_analysis(EngineEnv{}, id).error(), "日志第 [9] 行损坏，拒绝解析；原始日志已保留，需人工处理");

  // An undo journal that never got its first record blocks nothing.
  write_text(t.journal(id), text);
  // Without a line feed this single record counts as not written, so the journal is empty. The
  // undo journals refused earlier for lacking an opening record held a complete record of another
  // kind.
  write_text(t.journals / (id + "-undo-" + new_uuid_v4() + ".jsonl"), R"({"kind":"undo_ba)");
  AppState state;
  Result<Json> u = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(u.ok()) << u.error();
  // c is undone together with a and b, although its rename was never confirmed in the journal.
  EXPECT_EQ(u->size(), 3u);
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}}));
}

TEST(Analysis, TheDiskDecidesEachItemsState) {
  // A change touches just the first item, a.txt renamed to x.txt, after a finished run. The
  // journal is the same in all cases, so the state can differ through the disk alone.
  struct Case {
    const char* name;
    std::function<void(Tree&)> change;
    ItemState state_of_first;
  };
  // The rewritten x.txt holds ALPHA, as long as the alpha it replaces, so the size alone would not
  // reveal it. The manual states give distinct reasons, as the user has to act on them.
  const std::vector<Case> cases = {
      {"unchanged", [](Tree&) {}, {ItemStateKind::kRenamed, ""}},
      {"file changed after the batch", [](Tree& t) { t.put("x.txt", "ALPHA"); },
       ItemState::manual("目标名位置存在外部文件/改动（身份不符），需人工处理")},
      {"old name taken meanwhile", [](Tree& t) { t.put("a.txt", "new"); },
       ItemState::manual("源名位置存在外部文件/改动（身份不符），需人工处理")},
      {"renamed back outside the program", [](Tree& t) { fs::rename(t.root / "x.txt", t.root / "a.txt"); },
       ItemState::manual("日志记录已改名，但盘面原名身份匹配而目标缺失（疑似被外部还原/替身）")},
      {"both names gone", [](Tree& t) { fs::remove(t.root / "x.txt"); },
       ItemState::manual("源与目标均缺失（盘面异常，需人工处理）")},
      {"a folder under the target name",
       [](Tree& t) {
         // A folder cannot be opened like a file: the probe itself fails, here with Win32 code 5,
         // access denied. That is reported as a failed probe and not as a foreign file or a
         // missing one.
         fs::remove(t.root / "x.txt");
         fs::create_directory(t.root / "x.txt");
       },
       ItemState::manual("目标盘面探测失败: 探测打开失败 Win32 错误码 5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string id = run_batch(t);
    c.change(t);
    Result<RecoveryReport> r = run_recovery_analysis(EngineEnv{}, id);
    ASSERT_TRUE(r.ok()) << r.error();
    // Compares kind and reason together.
    EXPECT_EQ(r->items[0].state, c.state_of_first);
    EXPECT_EQ(r->items[1].state.kind, ItemStateKind::kRenamed);  // the others are judged normally

    // Undo never forces an item the analysis did not clear.
    const auto before = t.files();
    AppState state;
    Result<Json> u = cmd_rename_undo(state, id, std::nullopt);
    ASSERT_TRUE(u.ok()) << u.error();
    const bool first_undoable = c.state_of_first.kind == ItemStateKind::kRenamed;
    // An item that was not cleared is left out of the answer altogether; it does not appear as a
    // failed result. The other two are still undone.
    EXPECT_EQ(u->size(), first_undoable ? 3u : 2u);
    auto after = t.files();
    if (!first_undoable) {
      // The whole maps cannot be compared, since b and c do move back. What must hold is that
      // a.txt and x.txt are present or absent exactly as before the undo.
      for (const char* n : {"a.txt", "x.txt"}) EXPECT_EQ(after.count(n), before.count(n)) << n;
    }
  }
}

// An undo journal that confirms an item put back while the disk shows it
// under its new name again: the journals and the disk disagree, so the item
// is left to the user. An UndoBegin alone confirms nothing: the item is
// renamed, and undo may take it again.
TEST(Analysis, AConfirmedUndoWithTheFileRenamedAgainIsManual) {
  Tree t;
  const std::string id = run_batch(t);
  AppState state;
  ASSERT_TRUE(cmd_rename_undo(state, id, std::vector<uint64_t>{0}).ok());
  // Done behind the program's back, so the undo journal still says that a was put back while the
  // recorded file sits under x.txt.
  fs::rename(t.root / "a.txt", t.root / "x.txt");
  Result<RecoveryReport> r = run_recovery_analysis(EngineEnv{}, id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->items[0].state, ItemState::manual("撤销日志已确认完成，但盘面目标仍是记录身份（矛盾状态）"));

  std::string undo_name;
  for (const std::string& n : t.journal_names()) {
    if (n.find("-undo-") != std::string::npos) undo_name = n;
  }
  std::vector<std::string> undo = lines_of(t.journals / undo_name);
  // Drops the confirmation and what follows it. write_lines ends both remaining lines with a line
  // feed, so the UndoBegin is a complete record and not a torn tail.
  undo.resize(2);  // UndoBatchBegin, UndoBegin
  write_lines(t.journals / undo_name, undo);
  r = run_recovery_analysis(EngineEnv{}, id);
  ASSERT_TRUE(r.ok()) << r.error();
  // The disk is the same as in the first half; the missing confirmation alone turns manual into
  // renamed.
  EXPECT_EQ(r->items[0].state.kind, ItemStateKind::kRenamed);
}

// A cancel reaches the undo while it reads the batch journal: the reading
// stops at its next line, long before the journal's end, and the undo ends
// as one cancelled before its first item (nothing undone, nothing written).
TEST(Analysis, ACancelStopsTheUndosReadingOfTheJournal) {
  Tree t;
  const std::string id = run_batch(t);
  // The same batch, with 2,000 more items of long names after its own.
  const std::vector<std::string> lines = lines_of(t.journal(id));
  const Json first_begin = Json::parse(lines[1]);
  std::string text;
  // Leaves out the last line, which closes the batch; it is put back after the added items so that
  // the journal keeps its proper order.
  for (size_t i = 0; i + 1 < lines.size(); ++i) text += lines[i] + "\n";
  for (int i = 0; i < 2000; ++i) {
    Json begin = first_begin;
    // The number keeps the names apart, as a repeated Begin would be refused. The padding makes
    // the journal large: 2,000 records with over 2,000 characters of names each come to more than
    // 4 million bytes, so stopping early shows clearly in the byte count.
    begin["source"] = "s" + std::to_string(i) + std::string(1000, 's');
    begin["target"] = "t" + std::to_string(i) + std::string(1000, 't');
    text += begin.dump() + "\n";
  }
  text += lines.back() + "\n";
  write_text(t.journal(id), text);
  const auto before = t.files();

  AppState state;
  // Raises the cancel flag from within the reading of the journal, which a flag set before the
  // call would not test. It stays in place until the test ends, and the last check depends on
  // that.
  const ScopedJournalReadSeam raise_cancel(kMaxJournalBytes, [&] { state.cancel_requested->store(true); });
  // The counter keeps running across reads, so the value before the undo is subtracted to get the
  // bytes of this one.
  const JournalReadCounts read_before = journal_read_counts();
  Result<Json> undone = cmd_rename_undo(state, id, std::nullopt);
  const uint64_t read = journal_read_counts().bytes - read_before.bytes;
  ASSERT_TRUE(undone.ok()) << undone.error();
  // For the undo a cancel is no error: it answers with an empty list of results.
  EXPECT_EQ(*undone, Json::array());
  // A quarter leaves room for reading in blocks, yet fails if the journal is read to its end
  // before the flag is looked at.
  EXPECT_LT(read, text.size() / 4) << "read " << read << " of " << text.size();
  EXPECT_EQ(t.files(), before);
  // No undo journal was created either, so there is nothing for a later analysis to take into
  // account.
  EXPECT_EQ(t.journal_names(), std::vector<std::string>{id + ".jsonl"});

  // The analysis itself refuses with the cancel's code.
  state.cancel_requested->store(false);
  // The flag was just cleared, but the seam is still in place and raises it again during this
  // read. Here the caller gets kCancelled itself, which the undo above turned into its empty
  // answer.
  Result<BatchAnalysis> a = analyze_batch_journal(EngineEnv{}, t.journal(id), state.cancel_requested.get());
  EXPECT_TRUE(a.is(ErrorCode::kCancelled)) << (a.ok() ? "analysed" : a.error());
}

TEST(Analysis, FolderReplacedUnderTheSamePathIsRefusedBeforeAnyProbe) {
  Tree t;
  const std::string id = run_batch(t);
  // Moved and not deleted: while the old folder exists its file index stays taken, so the new
  // folder at the same path is certain to have another identity.
  fs::rename(t.root, t.base / "moved");
  fs::create_directories(t.root);
  // The bait: name and content are those of the renamed file. A check by path and content would
  // accept it, so the refusal has to come from the folder's identity.
  t.put("x.txt", "alpha");
  EXPECT_EQ(cmd_rename_recovery(id).error(), "授权目录身份已变化（目录被移走或替换），恢复拒绝");
  AppState state;
  EXPECT_EQ(cmd_rename_undo(state, id, std::nullopt).error(), "授权目录身份已变化（目录被移走或替换），恢复拒绝");
  // The planted file is still there under its name; no undo renamed it to a.txt.
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"x.txt", "alpha"}}));
}

TEST(Analysis, JournalsWithoutBeginAndOrphanFailures) {
  Tree t;
  const std::string id = new_uuid_v4();
  fs::create_directories(t.journals);
  // The path and identity are made up. The report is still expected to succeed, so a journal
  // without a Begin is not held to the folder check of the test above.
  const std::string bb = R"({"kind":"batch_begin","batch_id":")" + id +
                         R"(","root_path":"/r","root_identity":{"volume_serial":1,"file_index":2}})";
  // A failure with no Begin before it: the item never got as far as a rename. It is listed as
  // manual, with the recorded error in the reason, so that it does not vanish from the report.
  const std::string failed = R"({"kind":"item_failed","batch_id":")" + id +
                             R"(","source":"a","target":"b","error":"FILE_OCCUPIED"})";
  // A cancelled batch that wrote its closing record counts as finished; the two are separate
  // facts.
  const std::string done = R"({"kind":"batch_done","batch_id":")" + id + R"(","cancelled":true})";
  write_lines(t.journal(id), {bb, failed, done});
  Result<Json> r = cmd_rename_recovery(id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"batch_id":")" + id +
                           R"(","root_path":"/r","items":[{"state":"manual","source":"a","target":"b","reason":"执行失败（未产生 Begin）: FILE_OCCUPIED"}],"corrupt_lines":[],"finished":true})");

  // An empty journal is no error. It gives no folder, no items and an unfinished batch, and the
  // batch id in the answer can only be the one asked for.
  write_text(t.journal(id), "");
  r = cmd_rename_recovery(id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"batch_id":")" + id + R"(","root_path":"","items":[],"corrupt_lines":[],"finished":false})");
}

TEST(Analysis, NamesFromAJournalAreQuotedWhenRefused) {
  // Check and quoting are tested side by side but are independent: a:b is refused although its
  // quoted form needs no escape.
  struct Case {
    std::string name;
    bool ok;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a.txt", true, R"("a.txt")"},
      {"名 字.txt", true, R"("名 字.txt")"},
      {"", false, R"("")"},
      {".", false, R"(".")"},
      {"a:b", false, R"("a:b")"},
      {"a\\b", false, R"("a\\b")"},
      {"q\"t\tx", false, R"("q\"t\tx")"},
      {std::string("n\0l", 3), false, R"("n\0l")"},
      {"c\x1f", false, R"("c\u{1f}")"},
      {"d\xc2\x85", false, R"("d\u{85}")"},
  };
  for (const Case& c : cases) {
    // The quoted form labels a failure, since the raw name may hold characters that do not print.
    EXPECT_EQ(check_journal_item_name(c.name).ok(), c.ok) << c.quoted;
    EXPECT_EQ(quote_journal_name(c.name), c.quoted);
  }
  // The paths are compared as text, without having to exist: repeated or trailing slashes and a
  // dot component make no difference, but an absolute path is not equal to a relative one.
  EXPECT_TRUE(same_root_path("/a/b", "/a//b/"));
  EXPECT_TRUE(same_root_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_root_path("/a/b", "/a/c"));
  EXPECT_FALSE(same_root_path("/a/b", "a/b"));
}

TEST(Analysis, BatchIdsOfTheWrongFormNeverReachTheDisk) {
  const std::string u = "0b5d6c2e-8f3a-4c1e-9d7b-2a6f4e8c1b3d";
  // The two flags differ for the braced and the URN form: both are ways to write a UUID, but they
  // do not pass as the plain stem of a journal's file name.
  struct Case {
    std::string id;
    bool valid;   // is_valid_batch_id
    bool usable;  // also a plain file-name stem
  };
  // The form without dashes and in capitals is usable too. After -undo- a full UUID is required,
  // so neither an empty rest nor one with path parts gets through.
  const std::vector<Case> cases = {
      {u, true, true},
      {u + "-undo-" + u, true, true},
      {"0B5D6C2E8F3A4C1E9D7B2A6F4E8C1B3D", true, true},
      {"{" + u + "}", true, false},
      {"URN:uuid:" + u, true, false},
      {"", false, false},
      {"abc", false, false},
      {"../" + u, false, false},
      {u + "-undo-", false, false},
      {u + "-undo-../x", false, false},
      {u + "x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_batch_id(c.id), c.valid) << c.id;
    EXPECT_EQ(is_usable_batch_id(c.id), c.usable) << c.id;
    // What follows tests the refusal, so usable ids are done here. The braced and URN ids go on:
    // the commands demand a usable id, not merely a valid one.
    if (c.usable) continue;
    Tree t;
    AppState state;
    EXPECT_EQ(cmd_rename_recovery(c.id).error(), "非法批次 id");
    EXPECT_EQ(cmd_rename_batch_detail(c.id).error(), "非法批次 id");
    EXPECT_EQ(cmd_rename_undo(state, c.id, std::nullopt).error(), "非法批次 id");
    // The refusal must leave the busy flag clear, or the next task would find the program
    // occupied.
    EXPECT_FALSE(state.task_busy.busy);
    // Not even the data folder was created, which shows that the id was turned away before any
    // journal path was used.
    EXPECT_FALSE(fs::exists(t.base / "data"));
  }
}

}  // namespace
}  // namespace brindle::test
