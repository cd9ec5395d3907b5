// The file dialogs that answer commands, as Qt's own widgets on the offscreen
// platform: where they start, the name the save dialog offers, and the quit
// that answers every open one as cancelled so no command waits behind it.
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatcher.h"
#include "shell/gui_queue.h"
#include "shell/qt_host.h"
#include "support/temp_folder.h"

#if defined(__SANITIZE_ADDRESS__)
// The widgets' first font lookup makes fontconfig load its configuration,
// which it keeps for the life of the process: not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace brindle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PickResult = Result<std::optional<std::string>>;

// What the test waits for happens at once on an idle machine; the bound only
// keeps a failing run from hanging.
constexpr auto kPatience = 60s;

struct NullEvents : EventSink {
  void emit(const std::string&, const Json&) override {}
};
struct NullTaskbar : Taskbar {
  Status set_progress(TaskbarProgressState, uint32_t) override { return {}; }
};

class FileDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "file_dialogs_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new QApplication(argc, argv);
  }

  FileDialogsTest() {
    ::setenv("HOME", home_.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    // The working folder is another one: a dialog opening there is caught.
    fs::create_directories(work_.path());
    fs::current_path(work_.path());
  }

  // Runs the event loop until `done` holds; false after kPatience.
  template <class Pred>
  static bool spin_until(Pred done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  static std::vector<QFileDialog*> open_dialogs() {
    std::vector<QFileDialog*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) out.push_back(d);
    return out;
  }

  // The one dialog open once `n` are; it is answered with `path`.
  static QFileDialog* wait_dialog() {
    QFileDialog* found = nullptr;
    EXPECT_TRUE(spin_until([&] {
      auto open = open_dialogs();
      if (open.size() == 1) found = open.front();
      return found != nullptr;
    }));
    return found;
  }

  static void accept(QFileDialog* dialog, const QString& path) {
    // A folder is chosen by entering it, as in the dialog itself.
    if (QFileInfo(path).isDir())
      dialog->setDirectory(path);
    else
      dialog->selectFile(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Open button does
  }

  // `fn` on a thread of its own, as the commands call the dialogs; the
  // event loop runs meanwhile. Its answer, once it came.
  template <class F>
  static auto on_worker(F fn) -> std::future<decltype(fn())> {
    return std::async(std::launch::async, std::move(fn));
  }

  template <class T>
  static T answer_of(std::future<T>& f) {
    EXPECT_TRUE(spin_until([&] { return f.wait_for(0ms) == std::future_status::ready; }));
    return f.get();
  }

  static QApplication* app_;
  brindle::testing::TempFolder home_;
  brindle::testing::TempFolder work_;
  std::shared_ptr<GuiQueue> gui_ = std::make_shared<GuiQueue>(app_);
  FileDialogs dialogs_{gui_};
};

QApplication* FileDialogsTest::app_ = nullptr;

// Each purpose starts in the home folder, then where it was last answered;
// the save-file dialog and the folder for all outputs share one purpose,
// the rename folder has its own. The save dialog offers a free name where
// the suggested one is taken.
TEST_F(FileDialogsTest, EachPurposeStartsWhereItWasLastAnsweredAndSavingOffersAFreeName) {
  const QString home = QString::fromStdString(home_.str());
  const fs::path out = home_ / "out";
  fs::create_directories(out / "sub");
  fs::create_directories(home_ / "photos");
  std::ofstream(out / "report.pdf") << "kept";
  StartFolder rename_start, outputs_start;
  QtFolderPicker rename_picker(dialogs_, rename_start);
  QtFolderPicker outputs_picker(dialogs_, outputs_start);
  QtSaveDialog save(dialogs_, outputs_start);

  auto first = on_worker([&] { return save.save_file("t", "report.pdf"); });
  QFileDialog* d = wait_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->directory().absolutePath(), home);
  accept(d, QString::fromStdString((out / "report.pdf").string()));
  EXPECT_EQ(*answer_of(first).value(), (out / "report.pdf").string());

  // Saved to out: all outputs start there, and the taken name is not offered.
  auto all = on_worker([&] { return outputs_picker.pick_folder("t"); });
  d = wait_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->directory().absolutePath().toStdString(), out.string());
  accept(d, QString::fromStdString((out / "sub").string()));
  EXPECT_EQ(*answer_of(all).value(), (out / "sub").string());

  std::ofstream(out / "sub" / "report.pdf") << "kept";
  std::ofstream(out / "sub" / "report-2.pdf") << "kept";
  auto again = on_worker([&] { return save.save_file("t", "report.pdf"); });
  d = wait_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->directory().absolutePath().toStdString(), (out / "sub").string());
  ASSERT_EQ(d->selectedFiles().size(), 1);
  EXPECT_EQ(d->selectedFiles().front().toStdString(), (out / "sub" / "report-3.pdf").string());
  d->reject();
  EXPECT_EQ(answer_of(again).value(), std::nullopt);

  // The rename folder is a purpose of its own: still the home folder.
  auto rename = on_worker([&] { return rename_picker.pick_folder("t"); });
  d = wait_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->directory().absolutePath(), home);
  accept(d, QString::fromStdString((home_ / "photos").string()));
  EXPECT_EQ(*answer_of(rename).value(), (home_ / "photos").string());
}

// The quit with dialogs open: each command answers as its user's cancel
// would, no dialog stays shown, and nothing keeps the dispatcher's wait; a
// dialog asked for afterwards answers so at once, without showing.
TEST_F(FileDialogsTest, TheQuitAnswersOpenDialogsAsCancelled) {
  StartFolder rename_start, outputs_start;
  QtFolderPicker picker(dialogs_, rename_start);
  QtSaveDialog save(dialogs_, outputs_start);
  NullEvents events;
  NullTaskbar taskbar;
  Host host{events, picker, taskbar, &save};
  AppState state;
  Dispatcher dispatcher(state, host);
  std::optional<Result<Json>> picked, scanned;
  ASSERT_TRUE(dispatcher.dispatch("pick_folder", Json::object(), [&](Result<Json> r) { picked = std::move(r); }));
  ASSERT_TRUE(
      dispatcher.dispatch("rename_pick_and_scan", Json::object(), [&](Result<Json> r) { scanned = std::move(r); }));
  auto saving = on_worker([&] { return save.save_file("t", "a.pdf"); });
  ASSERT_TRUE(spin_until([] { return open_dialogs().size() == 3; }));

  dialogs_.close_all();
  ASSERT_TRUE(spin_until([&] { return picked.has_value() && scanned.has_value(); }))
      << "a command still waits on its dialog";
  EXPECT_EQ(picked->value(), Json(""));
  EXPECT_EQ(scanned->value(), Json(nullptr));
  EXPECT_EQ(answer_of(saving).value(), std::nullopt);
  EXPECT_TRUE(open_dialogs().empty());
  EXPECT_TRUE(dispatcher.close_and_wait(0ms));

  auto later = on_worker([&] { return save.save_file("t", "b.pdf"); });
  EXPECT_EQ(answer_of(later).value(), std::nullopt);
  EXPECT_TRUE(open_dialogs().empty());
}

}  // namespace
}  // namespace brindle
