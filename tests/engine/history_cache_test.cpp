// The history listing and the batch states with the in-memory summaries of
// unchanged journals: byte for byte what a full reading gives, over real
// journal folders that change between two listings, and no journal read
// again while it is unchanged.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/fill_text.h"
#include "engine/history.h"
#include "engine/history_cache.h"
#include "engine/journal_folder.h"
#include "engine/store/journal_text.h"
#include "fixture.h"
#include "lib/rename_commands.h"

namespace brindle::test {
namespace {

const FileIdentity kRootId{7, 8};
const Fingerprint kPrint{{1, 2}, std::string(64, 'a'), 5, 6};

std::string line(const JournalRecord& r) { return serialize_journal_record(r) + "\n"; }

// A batch of `items` files a<i> -> x<i>, finished unless `open`.
std::string batch_text(const std::string& id, int items, bool open = false) {
  std::string text = line(journal::BatchBegin{id, "/r", kRootId});
  for (int i = 0; i < items; ++i) {
    const std::string s = "a" + std::to_string(i);
    const std::string t = "x" + std::to_string(i);
    text += line(journal::Begin{id, "/r", kRootId, s, t, kPrint}) + line(journal::Renamed{id, s, t}) +
            line(journal::ItemDone{id, s, t});
  }
  if (!open) text += line(journal::BatchDone{id, false});
  return text;
}

// An undo run of `batch` that put back item i of `items`.
std::string undo_text(const std::string& undo_id, const std::string& batch, std::vector<int> items) {
  std::string text = line(journal::UndoBatchBegin{undo_id, batch, "/r", kRootId});
  for (int i : items) {
    const std::string s = "a" + std::to_string(i);
    const std::string t = "x" + std::to_string(i);
    text += line(journal::UndoBegin{undo_id, batch, s, t, kPrint}) + line(journal::UndoRenamed{undo_id, s, t}) +
            line(journal::UndoItemDone{undo_id, batch, s, t});
  }
  return text + line(journal::UndoBatchDone{undo_id, batch});
}

// The records of undo_text, for a test that writes them through the journal
// writer.
std::vector<JournalRecord> undo_records(const std::string& undo_id, const std::string& batch, std::vector<int> items) {
  std::vector<JournalRecord> out;
  const std::string text = undo_text(undo_id, batch, std::move(items));
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    Result<JournalRecord> r = parse_journal_line(text.substr(at, nl - at));
    EXPECT_TRUE(r.ok()) << r.error();
    if (r.ok()) out.push_back(*r);
    at = nl + 1;
  }
  return out;
}

// Every file of the folder last modified an hour ago, as journals of earlier
// runs are: only the change times stay recent.
void age(const fs::path& folder) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.path();
  }
}

// Far enough ahead that every file looked at counts as settled.
BatchSummaryCache::Options settled_clock() {
  BatchSummaryCache::Options o;
  o.now_ns = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) + 3600) * 1'000'000'000 + ts.tv_nsec;
  };
  return o;
}

// The listing's and the states' answers as the commands write them.
std::string answers(const fs::path& folder, BatchSummaryCache* cache) {
  Result<HistoryScan> scan = scan_history(folder, cache);
  EXPECT_TRUE(scan.ok()) << scan.error();
  if (!scan) return "failed";
  return history_listing_to_json(HistoryListing{scan->rows, scan->warnings}).dump() + "\n" +
         batch_states_to_json(scan->states).dump();
}

uint64_t files_read() { return journal_read_counts().files; }

void put(const fs::path& p, const std::string& text) { write_text(p, text); }
void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

struct Folder {
  fs::path dir;
  fs::path journal(const std::string& stem) const { return dir / (stem + ".jsonl"); }
};

TEST(HistoryCache, AnswersAsAFullReadingDoes) {
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";
  const std::string ua2 = a + "-undo-dddddddd-0000-4000-8000-000000000004";
  const std::string torn = R"({"kind":"batch_done","batch_id":")";

  struct Case {
    const char* what;
    std::function<void(const Folder&)> make;
    std::function<void(const Folder&)> change;  // between the two listings
  } cases[] = {
      {"a finished batch, its undo journal, one appended to",
       [&](const Folder& f) {
         put(f.journal(a), batch_text(a, 3));
         put(f.journal(ua), undo_text(ua, a, {0}));
       },
       [&](const Folder& f) { append(f.journal(a), line(journal::Begin{a, "/r", kRootId, "late", "z", kPrint})); }},
      {"an undo journal appended to, and a new one",
       [&](const Folder& f) {
         put(f.journal(a), batch_text(a, 3));
         put(f.journal(ua), undo_text(ua, a, {0}).substr(0, line(journal::UndoBatchBegin{ua, a, "/r", kRootId}).size()));
       },
       [&](const Folder& f) {
         put(f.journal(ua), undo_text(ua, a, {0}));
         put(f.journal(ua2), undo_text(ua2, a, {1, 2}));
       }},
      {"an undo journal removed",
       [&](const Folder& f) {
         put(f.journal(a), batch_text(a, 3));
         put(f.journal(ua), undo_text(ua, a, {0, 1}));
       },
       [&](const Folder& f) { fs::remove(f.journal(ua)); }},
      {"a torn last line completed",
       [&](const Folder& f) { put(f.journal(b), batch_text(b, 2, true) + torn); },
       [&](const Folder& f) { append(f.journal(b), b + R"(","cancelled":false})" + "\n"); }},
      {"a damaged line, then mended in place at the same size",
       [&](const Folder& f) {
         std::string text = batch_text(b, 2);
         text.replace(text.find("\"renamed\""), 9, "\"renamex\"");
         put(f.journal(b), text);
       },
       [&](const Folder& f) { put(f.journal(b), batch_text(b, 2)); }},
      {"a journal holding only its BatchBegin, then its first item",
       [&](const Folder& f) { put(f.journal(b), line(journal::BatchBegin{b, "/r", kRootId})); },
       [&](const Folder& f) { append(f.journal(b), line(journal::Begin{b, "/r", kRootId, "a0", "x0", kPrint})); }},
      {"a journal replaced by another of the same size",
       [&](const Folder& f) { put(f.journal(b), batch_text(b, 2)); },
       [&](const Folder& f) {
         std::string other = batch_text(b, 2, true);
         other += std::string(batch_text(b, 2).size() - other.size() - 1, ' ') + "\n";
         ASSERT_EQ(other.size(), fs::file_size(f.journal(b)));
         put(f.dir / "tmp", other);
         fs::rename(f.dir / "tmp", f.journal(b));
       }},
      {"a journal rewritten at its size, its modification time put back: only the change time tells",
       [&](const Folder& f) {
         std::string text = batch_text(b, 2);
         text.replace(text.find("\"renamed\""), 9, "\"renamex\"");
         put(f.journal(b), text);
       },
       [&](const Folder& f) {
         struct stat st {};
         ASSERT_EQ(::stat(f.journal(b).c_str(), &st), 0);
         put(f.journal(b), batch_text(b, 2));
         const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.journal(b).c_str(), times, 0), 0);
         ASSERT_EQ(fs::file_size(f.journal(b)), static_cast<uintmax_t>(st.st_size));
       }},
      {"a new undo journal, the existing one left as it is (a first undo of an older batch)",
       [&](const Folder& f) {
         put(f.journal(a), batch_text(a, 3));
         put(f.journal(ua), undo_text(ua, a, {0}));
       },
       [&](const Folder& f) { put(f.journal(ua2), undo_text(ua2, a, {1})); }},
      {"odd names and an empty journal",
       [&](const Folder& f) {
         put(f.journal(a), batch_text(a, 1));
         put(f.dir / "a.b.jsonl", batch_text(a, 1));
         put(f.dir / "notes.JSONL", "x");
         put(f.dir / "bad\xff.jsonl", "x");
         put(f.journal("eeeeeeee-0000-4000-8000-000000000005-undo-x"), "");
         put(f.journal(b), "");
         fs::create_directory(f.journal("ffffffff-0000-4000-8000-000000000006"));
       },
       [&](const Folder& f) { put(f.journal(b), batch_text(b, 1, true)); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brindle::testing::TempFolder temp;
    const Folder f{temp.path()};
    c.make(f);
    age(f.dir);
    BatchSummaryCache cache(settled_clock());
    const std::string full = answers(f.dir, nullptr);
    EXPECT_EQ(answers(f.dir, &cache), full);
    EXPECT_EQ(answers(f.dir, &cache), full) << "from the cache";

    c.change(f);
    const std::string changed = answers(f.dir, nullptr);
    EXPECT_NE(changed, full) << "the change shows in a full reading";
    EXPECT_EQ(answers(f.dir, &cache), changed);
    age(f.dir);
    EXPECT_EQ(answers(f.dir, &cache), changed);
  }
}

TEST(HistoryCache, ReadsAJournalAgainOnlyWhenItChanged) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  const std::vector<std::string> ids = {"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002",
                                        "cccccccc-0000-4000-8000-000000000003"};
  for (const std::string& id : ids) put(f.journal(id), batch_text(id, 2));
  const std::string undo = ids[0] + "-undo-dddddddd-0000-4000-8000-000000000004";
  put(f.journal(undo), undo_text(undo, ids[0], {1}));
  age(f.dir);

  BatchSummaryCache cache(settled_clock());
  uint64_t before = files_read();
  answers(f.dir, &cache);
  EXPECT_EQ(files_read() - before, 4u) << "three batch journals and one undo journal";
  before = files_read();
  answers(f.dir, &cache);
  EXPECT_EQ(files_read() - before, 0u);

  append(f.journal(ids[1]), line(journal::Begin{ids[1], "/r", kRootId, "late", "z", kPrint}));
  before = files_read();
  answers(f.dir, &cache);
  EXPECT_EQ(files_read() - before, 1u) << "only the journal that grew";

  append(f.journal(undo), "\n");
  before = files_read();
  answers(f.dir, &cache);
  EXPECT_EQ(files_read() - before, 2u) << "a batch whose undo journal changed: both";

  // Not yet settled: a journal changed just now could change again within
  // the same tick of the file system's clock, so it is read every time.
  BatchSummaryCache real_time;
  before = files_read();
  answers(f.dir, &real_time);
  answers(f.dir, &real_time);
  EXPECT_EQ(files_read() - before, 8u);
}

TEST(HistoryCache, KeepsWithinItsBoundDroppingTheLeastRecentlyUsed) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  put(f.journal(a), batch_text(a, 1));
  put(f.journal(b), batch_text(b, 1));
  age(f.dir);
  BatchSummaryCache::Options small = settled_clock();
  small.capacity_bytes = 700;  // room for one summary, not two
  BatchSummaryCache cache(small);
  const std::string full = answers(f.dir, nullptr);
  uint64_t before = files_read();
  EXPECT_EQ(answers(f.dir, &cache), full);
  EXPECT_EQ(files_read() - before, 2u);
  // A listing looks both up before keeping what it read, so each later one
  // finds the summary kept last and reads the other, which evicts it.
  for (int round = 0; round < 2; ++round) {
    before = files_read();
    EXPECT_EQ(answers(f.dir, &cache), full);
    EXPECT_EQ(files_read() - before, 1u) << "only one summary is held";
  }
}

// Journals are read several at once; each answer still belongs to its own
// journal, and the warnings come in name order.
TEST(HistoryCache, ManyJournalsAnswerInNameOrder) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  std::vector<std::string> warnings;
  std::map<std::string, uint64_t> items;
  for (int i = 0; i < 60; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", i);
    std::string text = batch_text(id, 1 + i % 7);
    if (i % 9 == 4) {
      const std::string undo = std::string(id) + "-undo-x" + std::to_string(i);
      put(f.journal(undo), undo_text(undo, id, {0}));
      warnings.push_back(undo + ": 原批次 " + id + " 不存在，undo 日志保留");
      continue;
    }
    if (i % 11 == 6) {  // "<id>!" sorts before "<id>.jsonl"
      const std::string bad = std::string(id) + "!";
      put(f.journal(bad), text);
      warnings.push_back(bad + ": 非法批次文件名，已跳过（文件保留）");
    }
    if (i % 5 == 2) {
      text.replace(text.find("\"renamed\""), 9, "\"renamex\"");
      warnings.push_back(std::string(id) + ": 日志第 [3] 行损坏");
    } else {
      items[id] = static_cast<uint64_t>(1 + i % 7);
    }
    put(f.journal(id), text);
  }
  Result<HistoryScan> scan = scan_history(f.dir, nullptr);
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan->warnings, warnings);
  std::map<std::string, uint64_t> got;
  for (const HistoryRow& r : scan->rows) got[r.batch_id] = r.item_count;
  EXPECT_EQ(got, items);
}

// Commands run concurrently, each on its own thread, sharing one cache.
TEST(HistoryCache, ConcurrentListingsAgree) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  for (int i = 0; i < 20; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", i);
    put(f.journal(id), batch_text(id, 3, i % 2 == 0));
  }
  age(f.dir);
  const std::string full = answers(f.dir, nullptr);
  BatchSummaryCache::Options small = settled_clock();
  small.capacity_bytes = 8 * 700;  // some hits, some evictions
  BatchSummaryCache cache(small);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) got[t] = answers(f.dir, &cache);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, full);
}

// A read that fails is no verdict on the batch: the listing that met it may
// show what it could read, and the next one reads the batch again in full.
TEST(HistoryCache, AFailedReadIsNeverKept) {
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  struct Case {
    const char* what;
    std::string failing;  // the journal whose look fails once
    JournalLook look;
  } cases[] = {
      {"an undo journal that cannot be opened", ua, JournalLook::kRead},
      {"the torn-tail rule's second look at a batch journal", b, JournalLook::kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brindle::testing::TempFolder temp;
    const Folder f{temp.path()};
    put(f.journal(a), batch_text(a, 5));
    put(f.journal(ua), undo_text(ua, a, {0, 1, 2, 3, 4}));
    put(f.journal(b), batch_text(b, 2, true) + R"({"kind":"batch_done","batch_id":")");
    age(f.dir);
    const std::string full = answers(f.dir, nullptr);

    std::atomic<int> left{1};
    const fs::path failing = f.journal(c.failing);
    set_journal_look_fault_for_testing([&](const fs::path& p, JournalLook look) {
      return p == failing && look == c.look && left.fetch_sub(1) > 0 ? EMFILE : 0;
    });
    BatchSummaryCache cache(settled_clock());
    EXPECT_NE(answers(f.dir, &cache), full) << "the failure shows in the listing that met it";
    set_journal_look_fault_for_testing(nullptr);
    EXPECT_EQ(left.load(), 0);
    EXPECT_EQ(answers(f.dir, &cache), full);
  }
}

// An undo journal counts for the batch its records name, by the one naming
// rule the start uses too, also for a batch id that ends in "-undo".
TEST(HistoryCache, UndoJournalsOfABatchWhoseIdEndsInUndo) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  const std::string plain = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string ending = plain + "-undo";
  const std::string undo = ending + "-undo-cccccccc-0000-4000-8000-000000000003";
  put(f.journal(plain), batch_text(plain, 3));
  put(f.journal(ending), batch_text(ending, 3));
  put(f.journal(undo), undo_text(undo, ending, {0, 2}));

  Result<HistoryScan> scan = scan_history(f.dir, nullptr);
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_TRUE(scan->warnings.empty()) << scan->warnings.front();
  std::map<std::string, uint64_t> undone;
  for (const BatchState& st : scan->states) undone[st.batch_id] = st.outcome.undone;
  EXPECT_EQ(undone, (std::map<std::string, uint64_t>{{plain, 0}, {ending, 2}}));

  const std::vector<std::string> names = list_folder_sorted(f.dir).names;
  for (const std::string& id : {plain, ending}) {
    Result<BatchOutcome> o = read_batch_outcome(f.dir, names, id);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->undone, undone[id]) << id << ": the start's reader agrees";
  }
}

// With room for two summaries, the one used least recently goes, not the
// one kept last.
TEST(HistoryCache, DropsTheLeastRecentlyUsedOfSeveral) {
  EntryStat st;
  st.identity_known = true;
  st.regular = true;
  st.modified_ns = st.changed_ns = 1;
  const BatchFiles files{st, {}};
  BatchSummary summary;
  summary.gives_row = true;
  BatchSummaryCache::Options o;
  o.now_ns = [] { return int64_t{1} << 62; };
  o.capacity_bytes = 600;  // two summaries of a one-letter key (about 260 bytes each), not three
  BatchSummaryCache cache(o);
  cache.keep("a", files, summary, o.now_ns());
  cache.keep("b", files, summary, o.now_ns());
  ASSERT_TRUE(cache.find("a", files));
  cache.keep("c", files, summary, o.now_ns());
  EXPECT_TRUE(cache.find("a", files)) << "used after b";
  EXPECT_FALSE(cache.find("b", files)) << "the least recently used";
  EXPECT_TRUE(cache.find("c", files)) << "kept last";
}

// The page asks for the listing and the batch states at once; on a cold
// cache one scan reads every journal once and answers both.
TEST(HistoryCache, TheListingAndTheStatesAskedAtOnceReadEachJournalOnce) {
  Tree t;
  fs::create_directories(t.journals);
  const Folder f{t.journals};
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";
  put(f.journal(a), batch_text(a, 40));
  put(f.journal(b), batch_text(b, 30, true));
  put(f.journal(ua), undo_text(ua, a, {1, 2}));
  age(f.dir);
  uint64_t journal_bytes = 0;
  for (const std::string& id : {a, b, ua}) journal_bytes += fs::file_size(f.journal(id));
  ASSERT_TRUE(load_history_list().ok()) << "imported once, as by an earlier run";
  const Result<HistoryScan> full = scan_history(f.dir, nullptr);
  ASSERT_TRUE(full.ok());
  BatchSummaryCache::process_wide().clear();  // cold, as in a new process

  // The first asker's scan waits (a bounded time) for the second to join it.
  std::promise<void> joined;
  std::shared_future<void> second_came = joined.get_future().share();
  std::atomic<int> leaders{0}, joiners{0};
  set_history_scan_hooks_for_testing({[&leaders, second_came] {
                                        ++leaders;
                                        second_came.wait_for(std::chrono::seconds(20));
                                      },
                                      [&joined, &joiners] {
                                        if (joiners++ == 0) joined.set_value();
                                      }});
  const uint64_t before = journal_read_counts().bytes;
  Result<HistoryListing> listing = err("not run");
  Result<std::vector<BatchState>> states = err("not run");
  std::thread lister([&] { listing = load_history_list(); });
  std::thread stater([&] { states = load_batch_states(); });
  lister.join();
  stater.join();
  set_history_scan_hooks_for_testing({});
  EXPECT_EQ(leaders.load(), 1);
  EXPECT_EQ(joiners.load(), 1);
  EXPECT_EQ(journal_read_counts().bytes - before, journal_bytes);

  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_TRUE(states.ok()) << states.error();
  EXPECT_EQ(history_listing_to_json(*listing).dump(),
            history_listing_to_json(HistoryListing{full->rows, full->warnings}).dump());
  EXPECT_EQ(batch_states_to_json(*states).dump(), batch_states_to_json(full->states).dump());
}

// A journal folder holding batch a (four items, aged) and the name of an
// undo journal of it, imported once as by an earlier run, with a cold cache.
struct ImportedBatch {
  Tree t;
  Folder f{t.journals};
  std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";
  ImportedBatch() {
    fs::create_directories(t.journals);
    put(f.journal(a), batch_text(a, 4));
    age(f.dir);
    EXPECT_TRUE(load_history_list().ok());
    BatchSummaryCache::process_wide().clear();
  }
};

// The commands' first scan held at its start until the test lets it go. An
// asker that joins it (which the tests fail on) lets it go too, so that it
// never waits long.
class HeldFirstScan {
 public:
  HeldFirstScan() {
    set_history_scan_hooks_for_testing({[this] {
                                          if (leaders_++ == 0) {
                                            started_.set_value();
                                            released_.wait_for(std::chrono::seconds(20));
                                          }
                                        },
                                        [this] {
                                          joined_ = true;
                                          let_go();
                                        }});
  }
  ~HeldFirstScan() {
    let_go();
    set_history_scan_hooks_for_testing({});
  }
  HeldFirstScan(const HeldFirstScan&) = delete;
  HeldFirstScan& operator=(const HeldFirstScan&) = delete;

  void wait_until_held() { started_.get_future().wait(); }
  void let_go() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  bool joined() const { return joined_; }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
  std::atomic<int> leaders_{0};
  std::atomic<bool> joined_{false};
};

// A scan that began before a journal write of this process finished is not
// joined: the page asks for the states right after an undo, and a scan begun
// while the undo was still writing would answer without it.
TEST(HistoryCache, AnAskerAfterAJournalWriteDoesNotJoinAScanBegunBeforeIt) {
  ImportedBatch b;
  HeldFirstScan held;
  Result<std::vector<BatchState>> before = err("not run");
  std::thread first([&] { before = load_batch_states(); });
  held.wait_until_held();

  // The undo, written through the journal writer while the first scan waits.
  {
    Result<JournalWriter> w = create_batch_journal(b.f.dir, b.ua);
    EXPECT_TRUE(w.ok()) << w.error();
    if (w.ok()) {
      for (const JournalRecord& r : undo_records(b.ua, b.a, {0, 1, 2, 3})) EXPECT_TRUE(append_journal_record(*w, r).ok());
      close_batch_journal(*w);
    }
  }
  const Result<std::vector<BatchState>> after = load_batch_states();
  held.let_go();
  first.join();

  EXPECT_FALSE(held.joined()) << "joined a scan begun before the undo was written";
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].outcome.undone, 4u);
  ASSERT_TRUE(before.ok()) << before.error();
}

// The same with the journal made before the first scan began: only its
// appends, finished while that scan was in flight, keep the asker after them
// from joining it.
TEST(HistoryCache, AnAskerAfterAJournalsAppendsDoesNotJoinAScanBegunBeforeThem) {
  ImportedBatch b;
  const std::vector<JournalRecord> records = undo_records(b.ua, b.a, {0, 1, 2, 3});
  ASSERT_FALSE(records.empty());
  Result<JournalWriter> w = create_batch_journal(b.f.dir, b.ua);
  ASSERT_TRUE(w.ok()) << w.error();

  HeldFirstScan held;
  Result<std::vector<BatchState>> before = err("not run");
  std::thread first([&] { before = load_batch_states(); });
  held.wait_until_held();

  for (const JournalRecord& r : records) EXPECT_TRUE(append_journal_record(*w, r).ok());
  close_batch_journal(*w);
  const Result<std::vector<BatchState>> after = load_batch_states();
  held.let_go();
  first.join();

  EXPECT_FALSE(held.joined()) << "joined a scan begun before the appends";
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].outcome.undone, 4u);
  ASSERT_TRUE(before.ok()) << before.error();
}

}  // namespace
}  // namespace brindle::test

namespace brindle::test {
namespace {

// A batch journal the listing's scan proved never written by the program is
// not read again by the same listing's import, and is warned once: the
// listing says the scan's proof (a change after the scan is the import's own
// test).
TEST(HistoryCache, TheListingsImportTakesTheScansRefusal) {
  Tree t;
  fs::create_directories(t.journals);
  const Folder f{t.journals};
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string junk = "bbbbbbbb-0000-4000-8000-000000000002";
  put(f.journal(a), batch_text(a, 3));
  put(f.journal(junk), undo_text(junk + "-undo-x", a, {0}));
  const std::string proof = fill_text(kJournalNotOpenedText, "undo_batch_begin");

  const JournalReadCounts before = journal_read_counts();
  Result<HistoryListing> listing = load_history_list();
  ASSERT_TRUE(listing.ok()) << listing.error();
  const std::vector<std::string>& w = listing->warnings;
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [&](const std::string& s) { return s.find(proof) != std::string::npos; }),
            1)
      << "the scan's warning alone";
  EXPECT_EQ(journal_read_counts().bytes - before.bytes, fs::file_size(f.journal(a)) + fs::file_size(f.journal(junk)));
  EXPECT_LE(journal_read_counts().import_bytes - before.import_bytes, fs::file_size(f.journal(a)))
      << "the import read the refused journal again";
}

// A listing as the command makes it: the scan with `cache`, then the import
// handed the scan's looks, every file counting as settled; its warnings.
std::vector<std::string> listing_warnings(const fs::path& folder, BatchSummaryCache& cache) {
  Result<HistoryScan> scan = scan_history(folder, &cache);
  EXPECT_TRUE(scan.ok()) << scan.error();
  if (!scan) return {"failed"};
  HistoryDbOptions settled_at_once;
  settled_at_once.settle_ms = 0;
  Result<std::vector<std::string>> imported = import_journal_dir(folder, settled_at_once, nullptr, &scan->listed);
  EXPECT_TRUE(imported.ok()) << imported.error();
  std::vector<std::string> out = scan->warnings;
  if (imported) out.insert(out.end(), imported->begin(), imported->end());
  return out;
}

size_t said(const std::vector<std::string>& warnings, const std::string& stem) {
  return static_cast<size_t>(std::count_if(warnings.begin(), warnings.end(),
                                           [&](const std::string& w) { return w.find(stem) != std::string::npos; }));
}

// A verdict on a journal's content (a refusal of a batch or an undo journal,
// damaged lines, an invalid byte) is paid once: a second listing of the
// unchanged folder reads no journal, answers the same, and says each
// refusal once.
TEST(HistoryCache, AVerdictOnAnUnchangedJournalIsNotReadAgain) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";  // opens with a batch record
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";            // opens with an undo record
  const std::string c = "dddddddd-0000-4000-8000-000000000004";            // a damaged line
  const std::string d = "eeeeeeee-0000-4000-8000-000000000005";            // an invalid byte in its last line
  put(f.journal(a), batch_text(a, 3));
  put(f.journal(ua), line(journal::Renamed{ua, "x0", "a0"}) + undo_text(ua, a, {0}));
  put(f.journal(b), undo_text(b + "-undo-x", a, {0}));
  put(f.journal(c), line(journal::BatchBegin{c, "/r", kRootId}) + "{\n" + batch_text(c, 2));
  put(f.journal(d), batch_text(d, 2) + "{\"kind\":\"\xff\"}\n");
  BatchSummaryCache cache(settled_clock());

  const std::vector<std::string> first = listing_warnings(f.dir, cache);
  for (const std::string& refused : {ua, b, d}) EXPECT_EQ(said(first, refused), 1u) << refused;
  EXPECT_EQ(said(first, c), 2u) << "the scan's damaged lines and the import's first one";
  const JournalReadCounts before = journal_read_counts();
  EXPECT_EQ(listing_warnings(f.dir, cache), first);
  EXPECT_EQ(journal_read_counts().bytes, before.bytes);
  EXPECT_EQ(journal_read_counts().import_bytes, before.import_bytes);
}

// A failure to read a journal is no proof: the listing's import reads the
// journal itself, and mirrors it.
TEST(HistoryCache, AFailureToReadIsNeverHandedToTheImportAsAProof) {
  brindle::testing::TempFolder temp;
  const Folder f{temp.path()};
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  put(f.journal(a), batch_text(a, 3));
  const fs::path failing = f.journal(a);
  set_journal_look_fault_for_testing(
      [&](const fs::path& p, JournalLook look) { return p == failing && look == JournalLook::kRead ? EIO : 0; });
  BatchSummaryCache cache(settled_clock());
  const JournalReadCounts before = journal_read_counts();
  const std::vector<std::string> warnings = listing_warnings(f.dir, cache);
  set_journal_look_fault_for_testing(nullptr);
  ASSERT_EQ(warnings.size(), 1u) << "the scan's failure alone";
  EXPECT_EQ(warnings[0].rfind(a + ": ", 0), 0u) << warnings[0];
  EXPECT_EQ(journal_read_counts().import_bytes - before.import_bytes, fs::file_size(f.journal(a)));
}

// A batch whose run stopped and whose undo put every item back: while that
// undo journal cannot be read, no answer gives a count or a verdict as if it
// had been: the states give no counts and name it, the listing warns, and
// the start says its report rests on a journal it could not read.
TEST(HistoryCache, AnUndoJournalThatCannotBeReadIsSaidWhereTheStateRestsOnIt) {
  Tree t;
  fs::create_directories(t.journals);
  const Folder f{t.journals};
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";
  put(f.journal(a), batch_text(a, 3, true));
  put(f.journal(ua), undo_text(ua, a, {0, 1, 2}));
  age(f.dir);
  ASSERT_TRUE(cmd_rename_list_history().ok()) << "imported once, as by an earlier run";

  struct Answers {
    Json states, listing, interrupted;
  };
  auto ask = [] {
    BatchSummaryCache::process_wide().clear();
    Answers out;
    for (auto [cmd, to] : {std::pair{&cmd_rename_batch_states, &out.states},
                           std::pair{&cmd_rename_list_history, &out.listing},
                           std::pair{&cmd_rename_interrupted_batch, &out.interrupted}}) {
      Result<Json> r = cmd();
      EXPECT_TRUE(r.ok()) << r.error();
      if (r) *to = *r;
    }
    return out;
  };

  const Answers read = ask();
  ASSERT_EQ(read.states.size(), 1u);
  EXPECT_EQ(read.states[0]["undone"], 3);
  EXPECT_FALSE(read.states[0].contains("unread"));
  EXPECT_EQ(read.listing[1], Json::array());
  EXPECT_EQ(read.interrupted, Json(nullptr)) << "wholly undone: nothing to ask";

  const fs::path failing = f.journal(ua);
  set_journal_look_fault_for_testing(
      [&](const fs::path& p, JournalLook look) { return p == failing && look == JournalLook::kRead ? EIO : 0; });
  const Answers unread = ask();
  set_journal_look_fault_for_testing(nullptr);

  ASSERT_EQ(unread.states.size(), 1u);
  const Json& st = unread.states[0];
  EXPECT_EQ(st["batch_id"], a);
  EXPECT_EQ(st["items"], 3);
  EXPECT_TRUE(st["renamed"].is_null()) << st.dump();
  EXPECT_TRUE(st["undone"].is_null()) << st.dump();
  EXPECT_EQ(st["unread"], Json::array({ua})) << st.dump();

  ASSERT_EQ(unread.listing[0].size(), 1u) << "the batch keeps its row";
  const Json& warnings = unread.listing[1];
  ASSERT_EQ(warnings.size(), 1u) << warnings.dump();
  EXPECT_EQ(warnings[0].get<std::string>().rfind(ua + ": ", 0), 0u) << warnings.dump();

  ASSERT_TRUE(unread.interrupted.is_object()) << unread.interrupted.dump();
  EXPECT_EQ(unread.interrupted["batch_id"], a);
  EXPECT_EQ(unread.interrupted["unread"], Json::array({ua})) << unread.interrupted.dump();

  const Answers again = ask();
  EXPECT_EQ(again.states, read.states) << "a failed read is no verdict: the next call reads it";
  EXPECT_EQ(again.interrupted, read.interrupted);
}


}  // namespace
}  // namespace brindle::test
