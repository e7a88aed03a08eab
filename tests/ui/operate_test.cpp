// The window operated without a mouse and read by a screen reader: keys on every screen, the
// accessible names and roles Qt hands to AT-SPI, and the list screen's own explanations.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QFileInfo>
#include <QLibraryInfo>
#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>

#include "tests/fixtures/media_fixtures.h"
#include "ui/language.h"
#include "ui/main_form.h"

namespace qarv::ui {
namespace {

namespace fs = std::filesystem;

QList<QUrl> Urls(const std::string& path) { return {QUrl::fromLocalFile(QString::fromStdString(path))}; }

// The window on a player folder (given as --device) holding `videos` generated clips.
class OperateTest : public ::testing::Test {
protected:
  void Open(int videos) {
    ASSERT_TRUE(QDir(player_.path()).mkpath("Video"));
    const char* clips[] = {"avi_mpeg4_mp3", "mp4_h264_aac", "mkv_h264_vorbis"};
    for (int i = 0; i < videos; ++i)
      fs::copy_file(fixtures::FixturePath(clips[i]), Video() / fs::path(fixtures::FixturePath(clips[i])).filename());
    form_ = std::make_unique<TfrmQarvVideoEncodeMain>(player_.path().toStdString());
    form_->show();
    QApplication::setActiveWindow(form_.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->ScanCount() >= 1 && !form_->Listing(); }, 20000));
  }
  fs::path Video() const { return fs::path(player_.path().toStdString()) / "Video"; }
  // The widgets the focus visits from the current one, Tab after Tab, until it comes back.
  std::vector<QWidget*> TabRound() {
    std::vector<QWidget*> seen;
    QWidget* first = QApplication::focusWidget();
    for (int i = 0; i < 20; ++i) {
      seen.push_back(QApplication::focusWidget());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      if (QApplication::focusWidget() == first) break;
    }
    return seen;
  }
  void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form_.get(), key, mods);
  }

  QTemporaryDir player_;
  std::unique_ptr<TfrmQarvVideoEncodeMain> form_;
};

// Each screen: its default control has the focus (so Return does what the screen is for), and
// Tab goes through its controls top to bottom, the close button last.
TEST_F(OperateTest, EveryScreenCanBeWalkedWithTab) {
  Open(1);
  TSessionOutcome done;
  done.OutFile = (Video() / "x.mp4").string();
  const struct {
    const char* what;
    std::function<void()> show;
    std::vector<QWidget*> order;
  } cases[] = {
      {"list", [&] { form_->ShowScreen(ScreenVideoList); }, {form_->lvVideo, form_->btnChooseVideo, form_->btnClose, form_->btnSort}},
      {"ready", [&] { form_->ShowScreen(ScreenReady); }, {form_->btnBeginEncode, form_->btnResizeBegin, form_->btnClose}},
      {"converting", [&] { form_->ShowScreen(ScreenProcess); }, {form_->btnProcessCanel, form_->btnClose}},
      {"done", [&] { form_->ShowOutcome(done); }, {form_->btnCompletePreview, form_->btnCompleteAgain, form_->btnClose}},
      {"waiting", [&] { form_->ShowScreen(ScreenCheck); }, {form_->btnClose}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.show();
    EXPECT_EQ(TabRound(), c.order);
    // The focus shows, as a ring, on a picture button reached by keyboard.
    if (auto* b = qobject_cast<TQarvImageButtonEx*>(c.order.front())) {
      EXPECT_TRUE(b->FocusRingShown());
    }
  }
}

// Return and Space press the focused button; Escape steps back on the ready screen and cancels
// a conversion; Ctrl+Q closes as the close button does.
TEST_F(OperateTest, KeysDoWhatTheButtonsDo) {
  Open(1);
  form_->HandleDroppedFiles(Urls(fixtures::FixturePath("mp4_h264_aac")));
  ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
  Key(Qt::Key_Escape);
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);

  // A clip long enough to be cancelled while it converts.
  fixtures::TClipSpec spec;
  spec.path = (fs::path(player_.path().toStdString()) / "long.mkv").string();
  spec.video_codec = "mpeg4";
  spec.duration = 8;
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  form_->HandleDroppedFiles(Urls(spec.path));
  ASSERT_EQ(QApplication::focusWidget(), form_->btnBeginEncode);
  QTest::keyPress(form_->btnBeginEncode, Qt::Key_Space);  // down while held ...
  EXPECT_EQ(form_->CurrentScreen(), ScreenReady);
  QTest::keyRelease(form_->btnBeginEncode, Qt::Key_Space);  // ... pressed when let go
  ASSERT_EQ(form_->CurrentScreen(), ScreenProcess);
  QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
  Key(Qt::Key_Escape);  // cancels: the list again, nothing left behind
  ASSERT_TRUE(ended.count() > 0 || ended.wait(60000));
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
  EXPECT_FALSE(fs::exists(Video() / "long.mp4"));

  form_->HandleDroppedFiles(Urls(fixtures::FixturePath("mp4_h264_aac")));
  Key(Qt::Key_Return);
  ASSERT_EQ(form_->CurrentScreen(), ScreenProcess);
  ASSERT_TRUE(ended.wait(60000));
  ASSERT_EQ(form_->CurrentScreen(), ScreenComplete);
  EXPECT_EQ(QApplication::focusWidget(), form_->btnCompletePreview);
  Key(Qt::Key_Tab);
  Key(Qt::Key_Return);  // 再转一个
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Listing(); }, 20000));
  // The file just written is marked and in view.
  const int marked = form_->VideoList().Highlighted();
  ASSERT_GE(marked, 0);
  EXPECT_EQ(form_->VideoList().Row(marked).VideoName, "h264_aac.mp4");
  EXPECT_EQ(form_->lvVideo->currentIndex().row(), marked);

  Key(Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form_->isVisible(); }, 5000));
}

// What a screen reader is told: controls with roles and names, the screen shown, the progress,
// and the rows.
TEST_F(OperateTest, ScreenReadersHearNamesRolesAndTheScreen) {
  Open(1);
  const struct {
    QWidget* control;
    QAccessible::Role role;
    const char* name;
  } controls[] = {
      {form_->btnClose, QAccessible::Button, "关闭"},
      {form_->btnBeginEncode, QAccessible::Button, "开始转换"},
      {form_->btnResizeBegin, QAccessible::Button, "重新选择"},
      {form_->btnProcessCanel, QAccessible::Button, "取消"},
      {form_->btnCompletePreview, QAccessible::Button, "打开视频"},
      {form_->btnCompleteAgain, QAccessible::Button, "再转一个"},
      {form_->btnCompleteEject, QAccessible::Button, "安全弹出"},
      {form_->btnChooseVideo, QAccessible::Button, "选择视频…"},
      {form_->pbVideo, QAccessible::ProgressBar, "转换进度"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.control);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), c.role);
    EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(c.name));
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
  }
  // A screen reader's "press" presses the picture button.
  form_->ShowScreen(ScreenReady);
  QAccessibleInterface* back = QAccessible::queryAccessibleInterface(form_->btnResizeBegin);
  ASSERT_TRUE(back->actionInterface());
  EXPECT_TRUE(back->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  back->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenVideoList; }, 2000));

  const struct {
    int screen;
    const char* title;
  } screens[] = {{ScreenCheck, "请连接 Orvan Q3 播放器"},
                 {ScreenVideoList, "播放器中的视频"},
                 {ScreenReady, "视频已就绪"},
                 {ScreenProcess, "正在转换…"}};
  for (const auto& s : screens) {
    form_->ShowScreen(s.screen);
    EXPECT_EQ(form_->ScreenTitle(), QString::fromUtf8(s.title));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form_.get())->text(QAccessible::Description),
              QString::fromUtf8(s.title));
  }
  TSessionOutcome failed;
  failed.End = TSessionEnd::Failed;
  failed.Failure = TFailure::PlayerFull;
  form_->ShowOutcome(failed);
  EXPECT_EQ(form_->ScreenTitle(), QStringLiteral("转换失败：播放器空间不足"));

  // The progress as a value; the rows as name, duration, size.
  form_->ShowScreen(ScreenProcess);
  form_->pbVideo->setValue(42);
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form_->pbVideo);
  ASSERT_TRUE(bar->valueInterface());
  EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 42);
  EXPECT_EQ(form_->VideoList().data(form_->VideoList().index(0), Qt::AccessibleTextRole).toString(),
            QStringLiteral("mpeg4_mp3.avi, 00:00:02, 320x240"));
}

// What the tree a screen reader walks holds on each screen: a frame, and under it only what is
// shown, each part with its role (no unnamed filler) and every word picture and hint with its
// words; the screens not shown and a hint faded out are not in it.
TEST_F(OperateTest, TheAccessibleTreeHoldsOnlyWhatShows) {
  Open(1);
  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(form_.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Window);
  std::vector<QObject*> in_tree;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    for (int i = 0; i < node->childCount(); ++i) {
      QAccessibleInterface* child = node->child(i);
      ASSERT_NE(child, nullptr);
      auto* w = qobject_cast<QWidget*>(child->object());
      ASSERT_NE(w, nullptr);
      SCOPED_TRACE(w->objectName().toStdString() + " " + w->metaObject()->className() + " in " +
                   node->object()->objectName().toStdString());
      EXPECT_EQ(child->parent()->object(), node->object());
      EXPECT_EQ(node->indexOfChild(child), i);
      EXPECT_TRUE(w->isVisible());
      EXPECT_FALSE(child->state().invisible);
      EXPECT_NE(child->role(), QAccessible::Client);  // AT-SPI's "filler"
      if (child->role() == QAccessible::StaticText || child->role() == QAccessible::Button) {
        EXPECT_FALSE(child->text(QAccessible::Name).isEmpty());
      }
      in_tree.push_back(w);
      if (child->role() != QAccessible::List) walk(child);
    }
  };
  TSessionOutcome done;
  done.OutFile = (Video() / "x.mp4").string();
  const struct {
    const char* what;
    std::function<void()> show;
    QWidget* panel;
  } screens[] = {
      {"waiting", [&] { form_->ShowScreen(ScreenCheck); }, form_->pnlCheck},
      {"list", [&] { form_->ShowScreen(ScreenVideoList); }, form_->pnlVideoList},
      {"ready", [&] { form_->ShowScreen(ScreenReady); }, form_->pnlReady},
      {"converting", [&] { form_->ShowScreen(ScreenProcess); }, form_->pnlProcess},
      {"done", [&] { form_->ShowOutcome(done); }, form_->pnlComplete},
  };
  for (const auto& s : screens) {
    SCOPED_TRACE(s.what);
    s.show();
    in_tree.clear();
    walk(frame);
    auto has = [&](QObject* o) { return std::find(in_tree.begin(), in_tree.end(), o) != in_tree.end(); };
    EXPECT_TRUE(has(s.panel));
    EXPECT_TRUE(has(form_->btnClose));
    EXPECT_TRUE(has(QApplication::focusWidget()));
    for (QWidget* other : {form_->pnlCheck, form_->pnlVideoList, form_->pnlReady, form_->pnlProcess, form_->pnlComplete})
      EXPECT_EQ(has(other), other == s.panel) << other->objectName().toStdString();
    EXPECT_FALSE(has(form_->imgMain));  // the background: a picture with nothing to say
  }
  // Each hint, while it shows, is in the tree as its words; faded out, it is not.
  form_->ShowScreen(ScreenVideoList);
  for (int type = 0; type < kHintCount; ++type) {
    SCOPED_TRACE(type);
    form_->HintForm()->ProcShowHint(type);
    in_tree.clear();
    walk(frame);
    ASSERT_NE(std::find(in_tree.begin(), in_tree.end(), form_->HintForm()), in_tree.end());
    QAccessibleInterface* hint = QAccessible::queryAccessibleInterface(form_->HintForm());
    EXPECT_EQ(hint->role(), QAccessible::StaticText);
    EXPECT_EQ(hint->text(QAccessible::Name), TfrmQarvVideoEncodeHintForm::HintText(type));
  }
  QTest::mouseClick(form_->HintForm(), Qt::LeftButton, {}, QPoint(150, 40));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->HintForm()->Alpha() == 0; }, 5000));
  in_tree.clear();
  walk(frame);
  EXPECT_EQ(std::find(in_tree.begin(), in_tree.end(), form_->HintForm()), in_tree.end());
}

// A new screen's first focus is its own control: the focus never stops at Close on the way
// (a screen reader would say "Close" at every step), except on the waiting screen, whose only
// control it is.
TEST_F(OperateTest, AScreenChangeFocusesItsControlStraightAway) {
  Open(1);
  std::vector<QWidget*> focused;
  const QMetaObject::Connection heard = QObject::connect(
      qApp, &QApplication::focusChanged, form_.get(), [&](QWidget*, QWidget* now) { focused.push_back(now); });
  TSessionOutcome done;
  done.OutFile = (Video() / "x.mp4").string();
  const struct {
    const char* what;
    std::function<void()> show;
    QWidget* control;
  } steps[] = {
      {"ready", [&] { form_->ShowScreen(ScreenReady); }, form_->btnBeginEncode},
      {"converting", [&] { form_->ShowScreen(ScreenProcess); }, form_->btnProcessCanel},
      {"done", [&] { form_->ShowOutcome(done); }, form_->btnCompletePreview},
      {"list", [&] { form_->ShowScreen(ScreenVideoList); }, form_->lvVideo},
      {"ready again", [&] { form_->ShowScreen(ScreenReady); }, form_->btnBeginEncode},
      {"waiting", [&] { form_->ShowScreen(ScreenCheck); }, form_->btnClose},
      {"list again", [&] { form_->ShowScreen(ScreenVideoList); }, form_->lvVideo},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    focused.clear();
    s.show();
    EXPECT_EQ(focused, std::vector<QWidget*>{s.control});
  }
  QObject::disconnect(heard);
}

// The header switches the list between newest first and by name, by mouse, keyboard or screen
// reader; the selected row stays selected, and the folder listed again keeps the order chosen.
TEST_F(OperateTest, TheHeaderSortsNewestFirstOrByName) {
  Open(0);
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    int hours_ago;
  } files[] = {{"a-oldest.avi", 3}, {"B-newest.mp4", 1}, {"c-middle.mkv", 2}};
  const char* clips[] = {"avi_mpeg4_mp3", "mp4_h264_aac", "mkv_h264_vorbis"};
  for (size_t i = 0; i < std::size(files); ++i) {
    fs::copy_file(fixtures::FixturePath(clips[i]), Video() / files[i].name);
    fs::last_write_time(Video() / files[i].name, now - std::chrono::hours(files[i].hours_ago));
  }
  auto settled = [&](int rows) {
    return QTest::qWaitFor([&] { return form_->VideoList().rowCount() == rows && !form_->Listing(); }, 20000) &&
           (QTest::qWait(600), QTest::qWaitFor([&] { return !form_->Listing(); }, 10000));
  };
  ASSERT_TRUE(settled(3));
  auto names = [&] {
    std::vector<std::string> rows;
    for (int i = 0; i < form_->VideoList().rowCount(); ++i) rows.push_back(form_->VideoList().Row(i).VideoName);
    return rows;
  };
  auto selected = [&] {
    const QModelIndex i = form_->lvVideo->currentIndex();
    return i.isValid() ? form_->VideoList().Row(i.row()).VideoName : std::string();
  };
  const std::vector<std::string> newest{"B-newest.mp4", "c-middle.mkv", "a-oldest.avi"};
  const std::vector<std::string> by_name{"a-oldest.avi", "B-newest.mp4", "c-middle.mkv"};  // letter case aside
  EXPECT_EQ(form_->ListOrder(), TListOrder::NewestFirst);
  EXPECT_EQ(names(), newest);
  form_->lvVideo->setCurrentIndex(form_->VideoList().index(1));
  ASSERT_EQ(selected(), "c-middle.mkv");
  QAccessibleInterface* sort = QAccessible::queryAccessibleInterface(form_->btnSort);
  EXPECT_EQ(sort->role(), QAccessible::Button);
  EXPECT_EQ(sort->text(QAccessible::Name), QStringLiteral("排序：最新在前"));

  // By mouse, then by keyboard (Space on the switch), then by a screen reader's press.
  QTest::mouseClick(form_->btnSort, Qt::LeftButton);
  EXPECT_EQ(form_->ListOrder(), TListOrder::ByName);
  EXPECT_EQ(names(), by_name);
  EXPECT_EQ(sort->text(QAccessible::Name), QStringLiteral("排序：按名称"));
  EXPECT_EQ(selected(), "c-middle.mkv");
  form_->btnSort->setFocus(Qt::TabFocusReason);
  QTest::keyClick(form_->btnSort, Qt::Key_Space);
  EXPECT_EQ(form_->ListOrder(), TListOrder::NewestFirst);
  EXPECT_EQ(names(), newest);
  EXPECT_EQ(selected(), "c-middle.mkv");
  ASSERT_TRUE(sort->actionInterface());
  sort->actionInterface()->doAction(QAccessibleActionInterface::pressAction());  // a click in a moment
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->ListOrder() == TListOrder::ByName; }, 2000));
  EXPECT_EQ(names(), by_name);

  // A copy made meanwhile, the newest of all, takes its place by name; the selection stays.
  fs::copy_file(fixtures::FixturePath("avi_mpeg4_mp3"), Video() / "aa-copied.avi");
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(names(), (std::vector<std::string>{"a-oldest.avi", "aa-copied.avi", "B-newest.mp4", "c-middle.mkv"}));
  EXPECT_EQ(selected(), "c-middle.mkv");
}

// The empty player explains itself and only then: with no row the drawing and its words show,
// with one or two they do not.
TEST_F(OperateTest, EmptyStateShowsOnlyWithoutRows) {
  for (int rows : {0, 1, 2}) {
    SCOPED_TRACE(rows);
    fs::remove_all(Video());
    Open(rows);
    ASSERT_EQ(form_->VideoList().rowCount(), rows);
    EXPECT_EQ(form_->imgVideoListDir->isVisibleTo(form_.get()), rows == 0);
    EXPECT_EQ(form_->lblEmptyList->isVisibleTo(form_.get()), rows == 0);
    EXPECT_EQ(form_->lblEmptyList->text(), QStringLiteral("把视频拖到这里"));
    form_.reset();
  }
}

// Dragging over the list shows where to let go; leaving or dropping takes it away. The file
// dialog takes the same path as a drop; closing it without a choice changes nothing.
TEST_F(OperateTest, DragOverAndTheFileDialogLeadToTheReadyScreen) {
  Open(1);
  QMimeData mime;
  mime.setUrls(Urls(fixtures::FixturePath("mp4_h264_aac")));
  QWidget* target = form_->lvVideo->viewport();
  QDragEnterEvent enter(QPoint(150, 40), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(target, &enter);
  EXPECT_TRUE(form_->pnlDropTarget->isVisibleTo(form_.get()));
  EXPECT_EQ(form_->pnlDropTarget->Text(), QStringLiteral("松开即可转换"));
  QDragLeaveEvent leave;
  QApplication::sendEvent(target, &leave);
  EXPECT_FALSE(form_->pnlDropTarget->isVisibleTo(form_.get()));

  QString answer;
  form_->SetFileChooser([&] { return answer; });
  form_->btnChooseVideo->click();  // the dialog closed without a choice
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
  answer = QString::fromStdString(fixtures::FixturePath("mp3_audio_only"));
  form_->btnChooseVideo->click();
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
  EXPECT_EQ(form_->HintForm()->HintType(), HintNoVideo);
  answer = QString::fromStdString(fixtures::FixturePath("mp4_h264_aac"));
  form_->btnChooseVideo->click();
  EXPECT_EQ(form_->CurrentScreen(), ScreenReady);
  EXPECT_EQ(form_->lblFileName->text(), QStringLiteral("h264_aac.mp4"));
}

// A hint lying over a button does not swallow the click meant for it.
TEST_F(OperateTest, AClickOnAHintOverAButtonReachesTheButton) {
  Open(1);
  form_->HandleDroppedFiles(Urls(fixtures::FixturePath("mp4_h264_aac")));
  ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
  auto* hint = form_->HintForm();
  hint->ProcShowHint(HintFormatError);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hint->Alpha() == TfrmQarvVideoEncodeHintForm::kShownAlpha; }, 5000));
  const QPoint on_button = form_->btnResizeBegin->mapTo(form_.get(), form_->btnResizeBegin->rect().center());
  ASSERT_TRUE(hint->geometry().contains(hint->parentWidget()->mapFrom(form_.get(), on_button)));
  QTest::mouseClick(hint, Qt::LeftButton, {}, hint->mapFrom(form_.get(), on_button));
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);  // 重新选择 was pressed
}

// A --device folder that is not there yet is a player not plugged in: the waiting screen, until
// the folder is made.
TEST_F(OperateTest, AFolderThatIsNotThereYetIsWaitedFor) {
  const fs::path later = fs::path(player_.path().toStdString()) / "later";
  form_ = std::make_unique<TfrmQarvVideoEncodeMain>(later.string());
  form_->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->ScanCount() >= 1; }, 20000));
  QTest::qWait(200);
  EXPECT_EQ(form_->CurrentScreen(), ScreenCheck);
  fs::create_directories(later / "Video");
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenVideoList; }, 10000));
}

// The list puts the newest video first, and follows the folder: a video copied onto the player
// while the window shows it appears, the row that was selected stays selected.
TEST_F(OperateTest, TheListFollowsTheFolderNewestFirst) {
  Open(0);
  const auto now = fs::file_time_type::clock::now();
  fs::copy_file(fixtures::FixturePath("avi_mpeg4_mp3"), Video() / "older.avi");
  fs::last_write_time(Video() / "older.avi", now - std::chrono::hours(2));
  fs::copy_file(fixtures::FixturePath("mp4_h264_aac"), Video() / "newer.mp4");
  fs::last_write_time(Video() / "newer.mp4", now - std::chrono::hours(1));
  auto names = [&] {
    std::vector<std::string> rows;
    for (int i = 0; i < form_->VideoList().rowCount(); ++i) rows.push_back(form_->VideoList().Row(i).VideoName);
    return rows;
  };
  // Changes come in bursts (a copy, then its time set): the list is settled once it has the rows
  // and no look is pending.
  auto settled = [&](size_t rows) {
    return QTest::qWaitFor([&] { return form_->VideoList().rowCount() == static_cast<int>(rows) && !form_->Listing(); },
                           10000) &&
           (QTest::qWait(600), QTest::qWaitFor([&] { return !form_->Listing(); }, 10000));
  };
  auto selected = [&] {
    const QModelIndex i = form_->lvVideo->currentIndex();
    return i.isValid() ? form_->VideoList().Row(i.row()).VideoName : std::string();
  };
  // The two copies above already changed the folder: the list follows without a rescan.
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(names(), (std::vector<std::string>{"newer.mp4", "older.avi"}));
  form_->lvVideo->setCurrentIndex(form_->VideoList().index(1));
  ASSERT_EQ(selected(), "older.avi");
  fs::copy_file(fixtures::FixturePath("mkv_h264_vorbis"), Video() / "copied.mkv");
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(names(), (std::vector<std::string>{"copied.mkv", "newer.mp4", "older.avi"}));
  EXPECT_EQ(selected(), "older.avi");
  fs::remove(Video() / "newer.mp4");
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(names(), (std::vector<std::string>{"copied.mkv", "older.avi"}));
  EXPECT_EQ(selected(), "older.avi");
}

// A video given on the command line ("Open with") goes to the ready screen once the player is
// there: at once when it is, after the wait when it is not.
TEST_F(OperateTest, AGivenVideoIsReadyOnceThePlayerIsThere) {
  const fs::path later = fs::path(player_.path().toStdString()) / "later";
  for (const bool there : {true, false}) {
    SCOPED_TRACE(there ? "player there" : "player later");
    const fs::path root = there ? fs::path(player_.path().toStdString()) : later;
    if (there) fs::create_directories(root / "Video");
    form_ = std::make_unique<TfrmQarvVideoEncodeMain>(root.string());
    form_->OpenWhenPlayerIsThere(fixtures::FixturePath("mp4_h264_aac"));
    form_->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->ScanCount() >= 1; }, 20000));
    if (!there) {
      QTest::qWait(200);
      EXPECT_EQ(form_->CurrentScreen(), ScreenCheck);
      fs::create_directories(later / "Video");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenReady; }, 10000));
    EXPECT_EQ(form_->lblFileName->text(), QStringLiteral("h264_aac.mp4"));
    form_.reset();
  }
}

// A video that does not say how long it is converts with a moving bar and the time reached.
TEST_F(OperateTest, UnknownLengthConvertsWithAMovingBar) {
  Open(0);
  fixtures::TClipSpec spec;
  spec.path = (fs::path(player_.path().toStdString()) / "raw.m4v").string();
  spec.format = "m4v";  // a raw stream: no duration anywhere
  spec.video_codec = "mpeg4";
  spec.width = 640;
  spec.height = 480;
  spec.duration = 12;
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  form_->HandleDroppedFiles(Urls(spec.path));
  ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
  QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
  // What every report showed, seen as it was shown (the last one may come just before the end).
  std::vector<std::pair<int, QString>> shown;
  QObject::connect(form_.get(), &TfrmQarvVideoEncodeMain::ProgressShown, form_.get(),
          [&] { shown.emplace_back(form_->pbVideo->maximum(), form_->lblBFB->text()); });
  form_->btnBeginEncode->click();
  ASSERT_EQ(form_->CurrentScreen(), ScreenProcess);
  ASSERT_TRUE(ended.count() > 0 || ended.wait(60000));
  ASSERT_FALSE(shown.empty());
  for (const auto& [maximum, label] : shown) {
    EXPECT_EQ(maximum, 0);  // a moving bar
    EXPECT_TRUE(label.startsWith(QStringLiteral("已转换 00:00:"))) << label.toStdString();
  }
  EXPECT_EQ(form_->CurrentScreen(), ScreenComplete);
  EXPECT_EQ(form_->pbVideo->maximum(), 100);  // full at the end
}

// A failure offers the way back to the same video; "打开视频" that nothing here can open says so,
// and one that opens hands over the written file.
TEST_F(OperateTest, FailureLeadsBackAndAnUnopenableVideoSaysSo) {
  Open(1);
  form_->HandleDroppedFiles(Urls(fixtures::FixturePath("mp4_h264_aac")));
  TSessionOutcome failed;
  failed.End = TSessionEnd::Failed;
  failed.Failure = TFailure::PlayerFull;
  form_->ShowOutcome(failed);
  EXPECT_TRUE(form_->btnCompleteBack->isVisibleTo(form_.get()));
  EXPECT_FALSE(form_->btnCompletePreview->isVisibleTo(form_.get()));
  EXPECT_EQ(form_->btnCompleteBack->geometry(), QRect(102, 254, 109, 48));  // the open button's place
  EXPECT_EQ(QApplication::focusWidget(), form_->btnCompleteBack);
  QSignalSpy estimated(form_.get(), &TfrmQarvVideoEncodeMain::EstimateShown);
  Key(Qt::Key_Return);
  EXPECT_EQ(form_->CurrentScreen(), ScreenReady);
  EXPECT_EQ(form_->lblFileName->text(), QStringLiteral("h264_aac.mp4"));
  EXPECT_TRUE(estimated.count() > 0 || estimated.wait(60000));  // the room is looked at again

  QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
  Key(Qt::Key_Return);
  ASSERT_TRUE(ended.count() > 0 || ended.wait(60000));
  ASSERT_EQ(form_->CurrentScreen(), ScreenComplete);
  EXPECT_FALSE(form_->btnCompleteBack->isVisibleTo(form_.get()));
  std::vector<QUrl> opened;
  bool can_open = false;
  form_->SetUrlOpener([&](const QUrl& url) {
    opened.push_back(url);
    return can_open;
  });
  form_->HintForm()->ProcShowHint(HintDrop);
  form_->btnCompletePreview->click();
  EXPECT_EQ(form_->HintForm()->HintType(), HintCannotOpen);
  can_open = true;
  form_->HintForm()->ProcShowHint(HintDrop);
  form_->btnCompletePreview->click();
  EXPECT_EQ(form_->HintForm()->HintType(), HintDrop);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened.back().toLocalFile().toStdString(), (Video() / "h264_aac.mp4").string());
}

// On an English desktop the window speaks English: the widgets' texts, what screen readers hear,
// the list's words and the skin's pictures; Chinese stays the default.
TEST_F(OperateTest, EnglishDesktopGetsEnglishTexts) {
  EXPECT_EQ(WindowLanguage(QLocale(QLocale::Chinese, QLocale::China)), "");
  EXPECT_EQ(WindowLanguage(QLocale(QLocale::C)), "");
  EXPECT_EQ(WindowLanguage(QLocale(QLocale::English, QLocale::UnitedKingdom)), "en");
  ASSERT_EQ(InstallLanguage(QLocale(QLocale::English, QLocale::UnitedStates)), "en");
  struct TRestore {
    ~TRestore() { InstallLanguage(QLocale(QLocale::Chinese, QLocale::China)); }
  } restore;
  fixtures::TClipSpec spec;  // a raw stream: its row says its length is not known
  ASSERT_TRUE(QDir(player_.path()).mkpath("Video"));
  spec.path = (Video() / "raw.mpeg4").string();
  spec.format = "m4v";
  spec.video_codec = "mpeg4";
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  Open(0);
  const QPixmap english_button = form_->btnBeginEncode->PictureNormal();
  const struct {
    QString text;
    const char* expected;
  } texts[] = {
      {form_->btnChooseVideo->text(), "Choose a video…"},
      {form_->pnlDropTarget->Text(), "Drop to convert"},
      {QAccessible::queryAccessibleInterface(form_->btnBeginEncode)->text(QAccessible::Name), "Convert"},
      {QAccessible::queryAccessibleInterface(form_->btnClose)->text(QAccessible::Description), "Close the program"},
      {form_->ScreenTitle(), "Videos on the player"},
      {form_->VideoList().data(form_->VideoList().index(0), TVideoListModel::DetailsRole).toString(),
       "length unknown  320x240  mpeg4"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.text, QString::fromUtf8(t.expected));
  form_->HandleDroppedFiles(Urls(fixtures::FixturePath("mp4_h264_aac")));
  EXPECT_EQ(form_->lblPlan->text(), QStringLiteral("4:3 · pillarboxed · stereo"));
  EXPECT_TRUE(form_->lblEstimate->text() == QStringLiteral("Estimating the size…") ||
              form_->lblEstimate->text().startsWith(QStringLiteral("about ")))
      << form_->lblEstimate->text().toStdString();
  // No Chinese left anywhere on any screen, in what shows or what a screen reader says: every
  // node of the accessible tree, every shown widget's words and tooltip.
  auto chinese_in = [](const QString& text) {
    for (const QChar c : text)
      if ((c.unicode() >= 0x3000 && c.unicode() <= 0x9fff) || (c.unicode() >= 0xff00 && c.unicode() <= 0xffef)) return true;
    return false;
  };
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description})
      EXPECT_FALSE(chinese_in(node->text(t))) << node->text(t).toStdString();
    if (node->role() == QAccessible::List) return;
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
  };
  auto check_screen = [&](const char* what) {
    SCOPED_TRACE(what);
    walk(QAccessible::queryAccessibleInterface(form_.get()));
    for (QWidget* w : form_->findChildren<QWidget*>()) {
      if (!w->isVisible()) continue;
      EXPECT_FALSE(chinese_in(w->toolTip())) << w->objectName().toStdString();
      if (auto* label = qobject_cast<QLabel*>(w)) {
        EXPECT_FALSE(chinese_in(label->text())) << label->text().toStdString();
      }
      if (auto* button = qobject_cast<QPushButton*>(w)) {
        EXPECT_FALSE(chinese_in(button->text())) << button->text().toStdString();
      }
    }
  };
  check_screen("ready");
  TSizeEstimate huge;
  huge.Bytes = 120'000'000'000;
  form_->ShowEstimate(huge);
  check_screen("will not fit");
  form_->ShowScreen(ScreenProcess);
  check_screen("converting");
  TSessionOutcome outcome;
  outcome.OutFile = (Video() / "x.mp4").string();
  form_->ShowOutcome(outcome);
  check_screen("done");
  outcome.End = TSessionEnd::Failed;
  outcome.Failure = TFailure::PlayerFull;
  form_->ShowOutcome(outcome);
  check_screen("failed");
  outcome.End = TSessionEnd::Cancelled;
  form_->ShowOutcome(outcome);
  check_screen("cancelled");
  form_->HintForm()->ProcShowHint(HintSelectOne);
  check_screen("a hint");
  outcome.End = TSessionEnd::Unplugged;
  outcome.OutputKept = true;
  form_->ShowOutcome(outcome);
  check_screen("unplugged");
  // The skin's pictures too: the same button drawn with its Chinese caption differs.
  form_.reset();
  InstallLanguage(QLocale(QLocale::Chinese, QLocale::China));
  // Qt's own texts (the file dialog's buttons) follow the window's language where the system has
  // Qt's translations.
  if (QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm")))
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
  TQarvImageButtonEx chinese("begin_encode", nullptr);
  EXPECT_NE(chinese.PictureNormal().toImage(), english_button.toImage());
  EXPECT_EQ(chinese.PictureNormal().size(), english_button.size());
}

}  // namespace
}  // namespace qarv::ui
