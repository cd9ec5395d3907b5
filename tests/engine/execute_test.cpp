// rename_execute on real folders and journals.
#include <fcntl.h>
#include <unistd.h>

#include "engine/execute.h"
#include "engine/recovery.h"
#include "engine/store/history_db.h"
#include "fixture.h"
#include "lib/rename_commands.h"
#include "platform/forwarding_file_ops.h"

namespace brindle::test {
namespace {

// Follows one full run through all it leaves behind: the answer, the names on disk, the journal
// and the progress events. A name with a space and a non-ASCII character goes along to show that
// it arrives unchanged in each of them.
TEST(Execute, RenamesEveryReadyFileJournalsEachStepAndReportsProgressFirst) {
  Tree t;
  t.put("a.txt", "alpha");
  t.put("b 名.txt", "beta");
  t.put("c.txt", "gamma");
  Plan p = t.plan({{"a.txt", "x-a.txt"}, {"b 名.txt", "x-b 名.txt"}, {"c.txt", "x-c.txt"}});
  PlanItem unchanged = t.item("c.txt", "c.txt", 9);
  unchanged.status = PlanStatus::unchanged();
  p.items.push_back(unchanged);  // never executed, never reported
  AppState state;
  RecordingSink sink;
  const std::string plan_id = t.store_plan(state, p);

  Result<Json> r = cmd_rename_execute(state, sink, plan_id);
  ASSERT_TRUE(r.ok()) << r.error();
  // The answer is an array: the batch id at 0, one result per executed item at 1, and the
  // cancelled flag at 2.
  const std::string batch_id = (*r)[0].get<std::string>();
  EXPECT_EQ(batch_id.size(), 36u);
  EXPECT_EQ((*r)[1].dump(),
            R"([{"source_name":"a.txt","target_name":"x-a.txt","ok":true,"error":""},)"
            R"({"source_name":"b 名.txt","target_name":"x-b 名.txt","ok":true,"error":""},)"
            R"({"source_name":"c.txt","target_name":"x-c.txt","ok":true,"error":""}])");
  EXPECT_EQ((*r)[2], false);
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{
                           {"x-a.txt", "alpha"}, {"x-b 名.txt", "beta"}, {"x-c.txt", "gamma"}}));
  // One opening line, three lines for each of the three files and one closing line: 1 + 3 * 3 + 1
  // = 11. The unchanged item leaves no line.
  EXPECT_EQ(t.kinds(batch_id),
            (std::vector<std::string>{"batch_begin", "begin", "renamed", "item_done", "begin", "renamed", "item_done",
                                      "begin", "renamed", "item_done", "batch_done"}));

  // Every event is there when the command has answered, in order.
  ASSERT_EQ(sink.events.size(), 3u);
  const char* targets[] = {"x-a.txt", "x-b 名.txt", "x-c.txt"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.events[i].first, "rename://progress");
    Json want = Json::object();
    want["batch_id"] = batch_id;
    // The count includes the file just handled, so the first event says 1 of 3 and the last 3 of
    // 3. The total leaves out the unchanged item, though the plan holds four.
    want["done"] = i + 1;
    want["total"] = 3;
    want["current_target"] = targets[i];
    EXPECT_EQ(sink.events[i].second.dump(), want.dump());
  }
  // The plan was consumed; the guard was released.
  EXPECT_EQ(cmd_rename_execute(state, sink, plan_id).error(), "计划不存在或已执行（预览已失效）");
  // Taking the task again succeeds only if the finished run cleared the busy flag; a flag left set
  // would refuse later runs with the text of the "busy" case below.
  EXPECT_TRUE(ExclusiveTask::begin(state.task_busy).ok());
}

TEST(Execute, RefusalsBeforeTheRunConsumeThePlanAndTouchNothing) {
  struct Case {
    const char* name;
    // Runs before the plan is stored, so a case can spoil either the plan itself or the state the
    // command will meet.
    std::function<void(Plan&, AppState&)> spoil;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"blocked",
       [](Plan& p, AppState&) {
         p.items[0].status = PlanStatus::conflict("x");
         p.summary.blocked = true;
       },
       "计划存在冲突，整批阻断"},
      {"nothing ready",
       [](Plan& p, AppState&) {
         // The item and the summary's count are changed together, so that the plan stays
         // consistent with itself.
         p.items[0].status = PlanStatus::unchanged();
         p.summary.ready = 0;
       },
       "没有可执行项"},
      {"busy", [](Plan&, AppState& s) { s.task_busy.busy = true; }, "已有任务在执行中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.put("a.txt", "alpha");
    Plan p = t.plan({{"a.txt", "b.txt"}});
    AppState state;
    c.spoil(p, state);
    RecordingSink sink;
    const std::string id = t.store_plan(state, p);
    EXPECT_EQ(cmd_rename_execute(state, sink, id).error(), c.text);
    // The same id again: a refused call has used the plan up as well. This holds for the busy case
    // too, so the plan must be taken even when the task cannot start, and a retry needs a new
    // preview.
    EXPECT_EQ(cmd_rename_execute(state, sink, id).error(), "计划不存在或已执行（预览已失效）");
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    EXPECT_TRUE(t.journal_names().empty());
  }
}

// The history database's name, or the name of a file SQLite keeps beside it,
// that links to a file of the user's (symbolically or as a second hard link)
// is never opened: the run stops with the refusal before renaming anything,
// and the user's file is left byte for byte as it was.
TEST(Execute, ALinkUnderAHistoryDatabaseNameStopsTheRunBeforeAnyRename) {
  struct Case {
    const char* name;
    bool hard;
  };
  const Case cases[] = {
      {"history.sqlite3", false},     {"history.sqlite3", true},     {"history.sqlite3-wal", false},
      {"history.sqlite3-wal", true},  {"history.sqlite3-shm", false}, {"history.sqlite3-shm", true},
      {"history.sqlite3-journal", false}, {"history.sqlite3-journal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.hard ? " hard link" : " symbolic link"));
    Tree t;
    t.put("a.txt", "alpha");
    fs::create_directories(t.journals);
    // The user's file: another SQLite database for the database's own name,
    // plain bytes for a companion's, next to a database the program made.
    const fs::path other = t.base / "elsewhere" / "notes";
    // For the database's own name the link leads to a real database, so the refusal cannot come
    // from unreadable content; it has to come from the link.
    if (std::string(c.name) == "history.sqlite3") {
      ASSERT_TRUE(open_history_db(t.base / "elsewhere").ok());
      fs::rename(t.base / "elsewhere" / "history.sqlite3", other);
    } else {
      fs::create_directories(other.parent_path());
      write_text(other, std::string(40000, 'n'));
      // The database itself is sound here, which leaves the linked companion as the thing to
      // refuse.
      ASSERT_TRUE(open_history_db(t.journals).ok());
    }
    const std::string before = read_text(other);
    const fs::path name = t.journals / c.name;
    // Clears the name first, because making a link fails where a file already exists. Removing a
    // name that is not there is no error.
    fs::remove(name);
    if (c.hard) {
      fs::create_hard_link(other, name);
    } else {
      fs::create_symlink(other, name);
    }
    // A hard link gives the file two names, hence the count of 2. The other text is the system's
    // ELOOP message, which Linux gives when a file is opened without following a symbolic link.
    const std::string why = c.hard ? ": the file has 2 hard links, so writing it would change a file under another name"
                                   : ": Too many levels of symbolic links (os error 40)";
    Plan p = t.plan({{"a.txt", "b.txt"}});
    AppState state;
    RecordingSink sink;
    const auto r = cmd_rename_execute(state, sink, t.store_plan(state, p));
    EXPECT_FALSE(r.ok()) << "the run went on";
    // The error is read only when there is one, since the expectation above does not end the test.
    // The folder is compared in canonical form because the message carries the resolved path.
    EXPECT_NE((r.ok() ? std::string() : r.error()).find("历史数据库初始化失败，已停止: 打开历史数据库失败: " + fs::canonical(t.journals).string() + "/" +
                                     c.name + why), std::string::npos)
        << (r.ok() ? std::string() : r.error());
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    EXPECT_TRUE(t.journal_names().empty());
    EXPECT_EQ(read_text(other), before);
    // SQLite keeps its log beside the database it opens, so a -wal file here would show that the
    // user's file had been opened through the link.
    EXPECT_FALSE(fs::exists(other.string() + "-wal"));
  }
}

// Mutations made after the preview; each refuses the whole batch before a
// journal exists, and no name changes.
TEST(Execute, AllOrNothingCheckRefusesTheWholeBatch) {
  struct Case {
    const char* name;
    // Applied after the plan is stored, so the plan still describes the files as they were before
    // the change.
    std::function<void(Tree&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"content changed, same size", [](Tree& t) { t.put("b.txt", "BETA"); },
       "预览失效：b.txt 在预览后被修改或替换，整批拒绝"},
      {"target appeared", [](Tree& t) { t.put("y.txt", "new"); }, "预览失效：目标 y.txt 已存在，整批拒绝"},
      {"dangling link at target",
       [](Tree& t) { fs::create_symlink("nowhere", t.root / "y.txt"); },
       "预览失效：目标 y.txt 已存在，整批拒绝"},
      {"source lost", [](Tree& t) { fs::remove(t.root / "b.txt"); }, "预览失效：b.txt 已丢失，整批拒绝"},
      {"same content, new file",
       [](Tree& t) {
         const std::string c = read_text(t.root / "b.txt");
         struct stat st {};
         ::stat((t.root / "b.txt").c_str(), &st);
         // Created while the old file still exists, so it cannot reuse its inode.
         t.put("b.tmp", c);
         // Carries the old access and modification times over. With equal bytes and times, the
         // file's identity is what still tells the two apart.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (t.root / "b.tmp").c_str(), times, 0);
         // Replaces b.txt in one step, so the name now belongs to the new inode.
         fs::rename(t.root / "b.tmp", t.root / "b.txt");
       },
       "预览失效：b.txt 已被同内容替身文件替换，整批拒绝"},
      {"replaced by a link",
       [](Tree& t) {
         fs::remove(t.root / "b.txt");
         // The link leads to an existing file, so b.txt can still be opened through it; it is
         // refused for being a link, not for being lost.
         fs::create_symlink("a.txt", t.root / "b.txt");
       },
       "预览失效：b.txt 已被替换为链接/reparse，整批拒绝"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.put("a.txt", "alpha");
    t.put("b.txt", "beta");
    AppState state;
    RecordingSink sink;
    // No case touches a.txt or x.txt. That a.txt keeps its name therefore shows that one bad item
    // holds back the good ones too.
    const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}}));
    c.change(t);
    // Taken after the change, so the comparison covers what the command does and not the mutation
    // itself.
    const auto before = t.files();
    EXPECT_EQ(cmd_rename_execute(state, sink, id).error(), c.text);
    EXPECT_EQ(t.files(), before);
    EXPECT_TRUE(t.journal_names().empty());
    EXPECT_TRUE(sink.events.empty());
  }
}

TEST(Execute, FolderReplacedUnderTheSamePathIsRefused) {
  Tree t;
  t.put("a.txt", "alpha");
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "b.txt"}}));
  // The old folder is moved and not deleted, so it keeps its inode and the new folder cannot be
  // given the same one. Path, file name and content match again; only the folder's identity
  // differs.
  fs::rename(t.root, t.base / "moved");
  fs::create_directories(t.root);
  t.put("a.txt", "alpha");
  EXPECT_EQ(cmd_rename_execute(state, sink, id).error(), "授权目录身份已变化（目录被移走或替换），请重新选择");
  EXPECT_TRUE(fs::exists(t.root / "a.txt"));
  EXPECT_TRUE(t.journal_names().empty());
}

TEST(Execute, TargetTakenMeanwhileIsNeverOverwrittenAndTheRunGoesOn) {
  Tree t;
  t.put("a.txt", "alpha");
  t.put("b.txt", "beta");
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}}));
  // The hook runs right before each rename, when the check of the whole batch has already passed.
  // So x.txt appears too late for the check, and only the rename itself can refuse to replace it.
  // Returning ok lets the rename go ahead.
  RenameHookScope hook(state, [&](const std::string&, const std::string& to) {
    if (to == "x.txt") t.put("x.txt", "someone else's");
    return ok_status();
  });
  Result<Json> r = cmd_rename_execute(state, sink, id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1][0]["ok"], false);
  EXPECT_EQ((*r)[1][0]["error"], "目标已被外部创建，原子拒绝覆盖");
  EXPECT_EQ((*r)[1][1]["ok"], true);
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{
                           {"a.txt", "alpha"}, {"x.txt", "someone else's"}, {"y.txt", "beta"}}));
  const std::string batch = (*r)[0];
  // a.txt has a begin but no renamed line, as its rename was refused. b.txt then gets its full
  // three lines, and the batch still closes normally.
  EXPECT_EQ(t.kinds(batch), (std::vector<std::string>{"batch_begin", "begin", "item_failed", "begin", "renamed",
                                                      "item_done", "batch_done"}));
  EXPECT_EQ(sink.events.size(), 2u);  // failed files are reported too
}

TEST(Execute, SourceChangedBetweenCheckAndLockFailsOnlyThatFile) {
  Tree t;
  t.put("a.txt", "alpha");
  t.put("b.txt", "beta");
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}}));
  // The first rename changes the second file: the lock-time fingerprint catches it.
  RenameHookScope hook(state, [&](const std::string&, const std::string& to) {
    if (to == "x.txt") t.put("b.txt", "BETA");
    return ok_status();
  });
  Result<Json> r = cmd_rename_execute(state, sink, id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1][1]["error"], "源在预览后被修改或替换，跳过");
  // b.txt has item_failed with no begin before it: the fingerprint is compared before the begin
  // line is written, so a file that fails there was never begun.
  EXPECT_EQ(t.kinds((*r)[0]), (std::vector<std::string>{"batch_begin", "begin", "renamed", "item_done",
                                                         "item_failed", "batch_done"}));
  EXPECT_TRUE(fs::exists(t.root / "b.txt"));
}

// Sets the cancel flag from inside the file layer at a chosen moment.
class CancellingOps : public ForwardingFileOps {
 public:
  // The flag is the one the running command watches, shared through the pointer, so raising it
  // here acts like a cancel request arriving at that moment.
  CancellingOps(std::shared_ptr<std::atomic<bool>> flag, std::string at_probe, std::string at_exists)
      : flag_(std::move(flag)), at_probe_(std::move(at_probe)), at_exists_(std::move(at_exists)) {}
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    // Raised before the call is passed on, so the cancel is already pending while this file is
    // probed.
    if (name == at_probe_) flag_->store(true);
    return inner_.probe_name(dir, name, stop);
  }
  bool name_exists(const DirHandle& dir, const std::string& name) override {
    if (name == at_exists_) flag_->store(true);
    return inner_.name_exists(dir, name);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::string at_probe_, at_exists_;
};

TEST(Execute, CancelDuringTheCheckRefusesWithoutAJournal) {
  Tree t;
  t.put("a.txt", "alpha");
  t.put("b.txt", "beta");
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}}));
  // a.txt is the first of two files to be checked, so the cancel lands in the middle of the check.
  // Nothing has been journaled by then, and the command answers with an error, not with a
  // cancelled batch.
  CancellingOps ops(state.cancel_requested, "a.txt", "");
  state.env.files = &ops;
  EXPECT_EQ(cmd_rename_execute(state, sink, id).error(), "已取消");
  EXPECT_TRUE(t.journal_names().empty());
}

TEST(Execute, CancelBeforeTheFirstFileGivesAnEmptyListAndAFinishedJournal) {
  Tree t;
  t.put("a.txt", "alpha");
  AppState state;
  RecordingSink sink;
  // Stands for a flag left over from an earlier cancel. Were it not cleared, the check would stop
  // with 已取消, as in the test above, and no batch would begin.
  state.cancel_requested->store(true);  // cleared when the command starts
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}}));
  // Raised at the check's last look, the cancel is noticed only once the batch has begun. The
  // command then succeeds with no results and the cancelled flag set, and the journal is closed
  // properly.
  CancellingOps ops(state.cancel_requested, "", "x.txt");  // the last look of the check
  state.env.files = &ops;
  Result<Json> r = cmd_rename_execute(state, sink, id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1], Json::array());
  EXPECT_EQ((*r)[2], true);
  EXPECT_EQ(t.kinds((*r)[0]), (std::vector<std::string>{"batch_begin", "batch_done"}));
  EXPECT_NE(read_text(t.journal((*r)[0])).find(R"("cancelled":true)"), std::string::npos);
  EXPECT_TRUE(sink.events.empty());
}

TEST(Execute, CancelAfterTheFirstFileStopsAtTheNextBoundary) {
  Tree t;
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.three_file_plan());
  // The hook runs inside the first file's rename step, after its begin line. Stopping there would
  // leave the item half recorded, so the flag takes effect only between files.
  RenameHookScope hook(state, [&](const std::string&, const std::string&) {
    state.cancel_requested->store(true);  // during the first file: it still completes
    return ok_status();
  });
  Result<Json> r = cmd_rename_execute(state, sink, id);
  ASSERT_TRUE(r.ok()) << r.error();
  // The two files not reached are left out of the list; they are not reported as failed.
  EXPECT_EQ((*r)[1].size(), 1u);
  EXPECT_EQ((*r)[1][0]["ok"], true);
  EXPECT_EQ((*r)[2], true);
  EXPECT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"x.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}}));
  EXPECT_EQ(t.kinds((*r)[0]),
            (std::vector<std::string>{"batch_begin", "begin", "renamed", "item_done", "batch_done"}));
}

// Fails the n-th journal line write of the process (1-based).
class FailingJournalIo : public JournalIo {
 public:
  explicit FailingJournalIo(int fail_at) : fail_at_(fail_at) {}
  ssize_t write(int fd, const void* data, size_t len) override {
    // Counting up before comparing makes the number 1-based: with 3, two lines pass and the third
    // fails. Later writes would succeed again, so it is the engine, not this class, that ends the
    // run.
    if (++writes_ == fail_at_) {
      // The engine's message ends with the system's text for errno, so it has to be set before
      // returning -1. No byte of the line reaches the file.
      errno = ENOSPC;
      return -1;
    }
    return JournalIo::write(fd, data, len);
  }

 private:
  int fail_at_;
  int writes_ = 0;
};

TEST(Execute, AJournalWriteThatFailsStopsTheRunWithItsText) {
  struct Case {
    int fail_at;  // line: 1 BatchBegin, 2 Begin, 3 Renamed, 4 ItemDone, ... 8 BatchDone
    std::string text_prefix;
    // The names expected on disk afterwards, in sorted order, because they are compared with the
    // keys of a map.
    std::vector<std::string> files;
  };
  const std::string enospc = "No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {1, "写日志失败（BatchBegin），已停止: " + enospc, {"a.txt", "b.txt"}},
      {2, "写日志失败（Begin），停止剩余操作，已执行项见历史: " + enospc, {"a.txt", "b.txt"}},
      {3, "写日志失败（Renamed）：a.txt → x.txt 实际变更已发生，重启后可经恢复确认: " + enospc, {"b.txt", "x.txt"}},
      {4, "写日志失败（ItemDone）：实际变更已发生且已持久可恢复，停止剩余操作: " + enospc, {"b.txt", "x.txt"}},
      {8, "写日志失败（BatchDone）：实际变更已发生且已持久可恢复: " + enospc, {"x.txt", "y.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    Tree t;
    t.put("a.txt", "alpha");
    t.put("b.txt", "beta");
    FailingJournalIo io(c.fail_at);
    // Calls the engine directly and not the command, so that the failing writer can be put in its
    // environment and the batch id is known even when the run returns an error.
    ExecuteContext ctx{t.journals, t.authorize().path, t.plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}}),
                       new_uuid_v4(), nullptr, std::make_shared<std::atomic<bool>>(false), {}};
    // The environment holds a plain pointer, so the writer has to live until the run has returned.
    ctx.env.journal_io = &io;
    Result<ExecuteOutcome> r = execute_plan(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text_prefix);
    std::vector<std::string> names;
    for (const auto& [n, _] : t.files()) names.push_back(n);
    EXPECT_EQ(names, c.files);
    if (c.fail_at == 3) {
      // The journal ends with Begin; the disk says renamed, and so does recovery.
      Result<RecoveryReport> rep = build_recovery_report(EngineEnv{}, t.journal(ctx.batch_id));
      ASSERT_TRUE(rep.ok()) << rep.error();
      EXPECT_FALSE(rep->finished);
      // The run stopped before b.txt was begun, so the report knows of a.txt alone.
      ASSERT_EQ(rep->items.size(), 1u);
      EXPECT_EQ(rep->items[0].state.kind, ItemStateKind::kRenamed);
    }
  }
}

TEST(Execute, AnOccupiedSourceFailsWithFileOccupiedAndOnlyItemFailed) {
  Tree t;
  t.put("a.txt", "alpha");
  t.put("b.txt", "beta");
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}}));
  // Declared outside the hook so that the file stays open for the rest of the run; closed at the
  // hook's end, it would no longer be occupied when its turn comes.
  UniqueFd writer;  // opened for writing once the check has passed
  RenameHookScope hook(state, [&](const std::string&, const std::string& to) {
    // Opened during the first file's rename, after the check and before b.txt is locked. Linux
    // grants no read lease on a file that is open for writing, and no write lease on one that is
    // open elsewhere at all.
    if (to == "x.txt") writer = UniqueFd(::open((t.root / "b.txt").c_str(), O_WRONLY | O_CLOEXEC));
    return ok_status();
  });
  Result<Json> r = cmd_rename_execute(state, sink, id);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string error = (*r)[1][1]["error"];
  // Without working leases the open writer goes unnoticed and b.txt is renamed with an empty
  // error. There is then nothing to test, and the skip leaves the test here.
  if (error.empty()) GTEST_SKIP() << "leases unavailable here";
  EXPECT_EQ(error, "源无法锁定打开: FILE_OCCUPIED");
  // As with a changed source, the lock is tried before the begin line is written, so b.txt leaves
  // item_failed alone.
  EXPECT_EQ(t.kinds((*r)[0]),
            (std::vector<std::string>{"batch_begin", "begin", "renamed", "item_done", "item_failed", "batch_done"}));
}

}  // namespace
}  // namespace brindle::test
