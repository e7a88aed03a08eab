// The ready screen's line on the tracks ("日语 · 中文字幕"): what the player gets of a file's sound
// and subtitles, and, where the file offers more than one way, a button whose menu changes it.
#pragma once

#include <QCoreApplication>
#include <QPushButton>
#include <string>

#include "app/input_probe.h"

class QMenu;

namespace qarv::ui {

// The window's names for the tracks, in its language (the library's are English only).
class TTrackNames {
  Q_DECLARE_TR_FUNCTIONS(qarv::ui::TTrackNames)
public:
  // "日语" for a LanguageKey; the key itself for a language without a name here, empty for none.
  static QString Language(const std::string& key);
  // "日语 · 中文字幕", "音轨 2" (a track without a language), "英语" (no subtitles), "无声音".
  static QString Line(const TAudioPlan& audio, const TSubtitlePlan& subtitles);
  // The menu's entries: "1. 日语 · 5.1 声道 · “Commentary”", "2. 中文 · 强制".
  static QString Entry(const TAudioTrack& track);
  static QString Entry(const TSubtitleTrack& track);

private:
  // A track's own title, in the quotation marks of the window's language.
  static QString Quoted(const std::string& title);
};

// Whether `input` gives its user a choice: more than one audio track, or any subtitle track
// (with them, "none" is a choice too).
bool HasTrackChoice(const TProbedInput& input);

// A flat button showing the line with a ▾; its menu lists the sound tracks and the subtitles
// ("none" first), the ones in use checked. Space, Return and a click open it.
class TTrackChooser : public QPushButton {
  Q_OBJECT
public:
  explicit TTrackChooser(QWidget* parent = nullptr);
  // The line and the menu for `input` as it is planned now (its requests included).
  void Show(const TProbedInput& input);
  QString Line() const { return line_; }
  QMenu* Menu() const { return menu_; }

signals:
  // A track chosen from the menu, as TProbedInput's AudioRequest (`audio`) or SubtitleRequest
  // takes it: a track number, or "none" for subtitles.
  void Chosen(bool audio, const QString& request);

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  QMenu* menu_;
  QString line_;
};

}  // namespace qarv::ui
