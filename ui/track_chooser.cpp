/*
 * Turns a probed video's audio and subtitle tracks into a button that names the current pair and a
 * menu that offers the others. Show takes the audio and subtitle plans for the input, has
 * TTrackNames word them, and rebuilds the menu with the planned tracks checked. Picking an entry
 * changes nothing here: it only emits Chosen with the kind of track and the request, and the
 * button's text and check marks are set again by the next Show.
 */
#include "ui/track_chooser.h"

#include <QActionGroup>
#include <QKeyEvent>
#include <QMenu>
#include <QStringList>

namespace qarv::ui {

namespace {

const QString kJoin = QStringLiteral(" · ");

}  // namespace

QString TTrackNames::Quoted(const std::string& title) { return tr("“%1”").arg(QString::fromStdString(title)); }

// The names are only marked for translation in the table and translated at each lookup, so the
// static table does not fix the language of the first call. A key not listed comes back as it is,
// and an empty key stays empty, which the callers test to fall back on the track's number.
QString TTrackNames::Language(const std::string& key) {
  static const struct {
    const char* key;
    const char* name;
  } kNames[] = {
      {"zho", QT_TR_NOOP("中文")},     {"eng", QT_TR_NOOP("英语")},     {"jpn", QT_TR_NOOP("日语")},
      {"kor", QT_TR_NOOP("韩语")},     {"fra", QT_TR_NOOP("法语")},     {"deu", QT_TR_NOOP("德语")},
      {"spa", QT_TR_NOOP("西班牙语")}, {"ita", QT_TR_NOOP("意大利语")}, {"rus", QT_TR_NOOP("俄语")},
      {"por", QT_TR_NOOP("葡萄牙语")}, {"nld", QT_TR_NOOP("荷兰语")},   {"ara", QT_TR_NOOP("阿拉伯语")},
      {"hin", QT_TR_NOOP("印地语")},   {"tha", QT_TR_NOOP("泰语")},     {"vie", QT_TR_NOOP("越南语")},
      {"pol", QT_TR_NOOP("波兰语")},   {"swe", QT_TR_NOOP("瑞典语")},   {"tur", QT_TR_NOOP("土耳其语")},
      {"ukr", QT_TR_NOOP("乌克兰语")}};
  for (const auto& n : kNames)
    if (key == n.key) return tr(n.name);
  return QString::fromStdString(key);
}

// A negative Stream means that no track is used. Untranslated, keys "eng" and "zho" give "英语 ·
// 中文字幕", while without subtitles only the audio part is returned.
QString TTrackNames::Line(const TAudioPlan& audio, const TSubtitlePlan& subtitles) {
  QString line;
  if (audio.Stream < 0) {
    line = tr("无声音");
  } else {
    line = Language(LanguageKey(audio.Track.Language));
    if (line.isEmpty()) line = tr("音轨 %1").arg(audio.Track.Number);
  }
  if (subtitles.Stream < 0) return line;
  const QString name = Language(LanguageKey(subtitles.Track.Language));
  return line + kJoin + (name.isEmpty() ? tr("字幕 %1").arg(subtitles.Track.Number) : tr("%1字幕").arg(name));
}

QString TTrackNames::Entry(const TAudioTrack& track) {
  QStringList parts;
  if (const QString name = Language(LanguageKey(track.Language)); !name.isEmpty()) parts << name;
  // A count of 0 adds no part; a count without a name of its own is shown as a number, so 4 gives
  // "4 声道".
  switch (track.Channels) {
    case 0: break;
    case 1: parts << tr("单声道"); break;
    case 2: parts << tr("立体声"); break;
    case 6: parts << tr("5.1 声道"); break;
    case 8: parts << tr("7.1 声道"); break;
    default: parts << tr("%1 声道").arg(track.Channels); break;
  }
  // A title takes the place of the commentary mark, so a titled commentary track shows only its
  // title.
  if (!track.Title.empty()) parts << Quoted(track.Title);
  else if (track.Commentary) parts << tr("解说");
  if (parts.isEmpty()) parts << tr("音轨 %1").arg(track.Number);
  // The parts go in last, so a "%1" inside a track's title is not taken for a placeholder.
  return QStringLiteral("%1. %2").arg(track.Number).arg(parts.join(kJoin));
}

QString TTrackNames::Entry(const TSubtitleTrack& track) {
  QStringList parts;
  if (const QString name = Language(LanguageKey(track.Language)); !name.isEmpty()) parts << name;
  if (track.Forced) parts << tr("强制");
  if (!track.Title.empty()) parts << Quoted(track.Title);
  if (parts.isEmpty()) parts << tr("字幕 %1").arg(track.Number);
  return QStringLiteral("%1. %2").arg(track.Number).arg(parts.join(kJoin));
}

// One subtitle track is already a choice, since the menu also offers none; a single audio track is
// not.
bool HasTrackChoice(const TProbedInput& input) { return input.AudioTracks.size() > 1 || !input.SubtitleTracks.empty(); }

TTrackChooser::TTrackChooser(QWidget* parent) : QPushButton(parent), menu_(new QMenu(this)) {
  setCursor(Qt::PointingHandCursor);
  setMenu(menu_);
  setStyleSheet(
      "QPushButton { color: #ffffff; background: transparent; border: 1px solid #3a4b5c; border-radius: 8px;"
      " padding: 0 10px; }"
      "QPushButton:hover, QPushButton:open { background: #3a4b5c; }"
      "QPushButton:pressed { background: #324250; padding-top: 1px; }"
      "QPushButton:focus { border: 2px solid #1fb6c9; }"
      "QPushButton::menu-indicator { image: none; width: 0; }");
  // The skin's dark panel, the accent on the entry under the pointer or the keys, a dot on the
  // ones in use; the headings in grey. Its corners are the skin style's (rounded, see-through).
  menu_->setStyleSheet(
      "QMenu { background: #223040; border: 1px solid #3a4b5c; border-radius: 8px; padding: 6px 0;"
      " font: 13px \"Noto Sans CJK SC\"; }"
      "QMenu::item { color: #ffffff; background: transparent; padding: 5px 16px 5px 26px; }"
      "QMenu::item:selected { background: #0e7c8a; }"
      "QMenu::item:disabled { color: #a9b6c2; padding-left: 12px; }"
      "QMenu::indicator { width: 8px; height: 8px; margin-left: 10px; border-radius: 4px; }"
      "QMenu::indicator:checked { background: #1fb6c9; }"
      "QMenu::separator { height: 1px; background: #3a4b5c; margin: 4px 10px; }");
  menu_->setObjectName("mnuTracks");
  menu_->setAccessibleName(tr("声音和字幕"));
}

void TTrackChooser::Show(const TProbedInput& input) {
  const TAudioPlan audio = PlanAudio(input);
  const TSubtitlePlan subtitles = PlanSubtitles(input, audio);
  line_ = TTrackNames::Line(audio, subtitles);
  // The arrow is added only to the visible text; line_ stays without it and serves as the
  // accessible name. The style sheet hides the button's own menu indicator.
  setText(line_ + QStringLiteral(" \u25BE"));
  setAccessibleName(line_);
  setAccessibleDescription(tr("声音和字幕，按下可以更改"));
  setToolTip(tr("更改声音或字幕"));

  menu_->clear();
  auto section = [this](const QString& title) {
    // A heading, not a choice: it can be read, not taken.
    QAction* heading = menu_->addAction(title);
    heading->setEnabled(false);
    heading->setProperty("heading", true);
  };
  // Chosen hangs on triggered, which setChecked does not emit, so building the menu requests
  // nothing. Picking the entry already checked still emits it. The lambda holds its own copy of
  // the request, as it outlives this call.
  auto choice = [this](QActionGroup* group, const QString& text, bool checked, bool audio, const QString& request) {
    QAction* a = menu_->addAction(text);
    a->setCheckable(true);
    a->setChecked(checked);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, audio, request] { emit Chosen(audio, request); });
  };
  if (!input.AudioTracks.empty()) {
    section(tr("声音"));
    auto* group = new QActionGroup(menu_);
    // Two numberings meet here: Index is compared with the planned stream to set the check mark,
    // while Number is what the entry shows and what the request carries.
    for (const TAudioTrack& t : input.AudioTracks)
      choice(group, TTrackNames::Entry(t), t.Index == audio.Stream, true, QString::number(t.Number));
  }
  if (!input.SubtitleTracks.empty()) {
    if (!input.AudioTracks.empty()) menu_->addSeparator();
    section(tr("字幕"));
    auto* group = new QActionGroup(menu_);
    // This entry sends "none" where the others send a track number, and is checked when the plan
    // has no subtitle stream.
    choice(group, tr("无字幕"), subtitles.Stream < 0, false, QStringLiteral("none"));
    for (const TSubtitleTrack& t : input.SubtitleTracks)
      choice(group, TTrackNames::Entry(t), t.Index == subtitles.Stream, false, QString::number(t.Number));
  }
}

void TTrackChooser::keyPressEvent(QKeyEvent* event) {
  // Return opens the menu as Space does (a button outside a dialog takes only Space).
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    showMenu();
    // The base class does not see the key, and the event stays accepted, so it does not go on to
    // the parent widget.
    return;
  }
  QPushButton::keyPressEvent(event);
}

}  // namespace qarv::ui
