// The player the window shows and its list: where it is, its Video folder listed off the window's
// thread into the list's model, and the folder followed while the player is there. What the
// window shows of it (which row is selected, which screen) is the window's.
#pragma once

#include <QObject>
#include <QTimer>
#include <string>

#include "app/device_detection.h"
#include "app/video_library.h"
#include "ui/video_list.h"

class QFileSystemWatcher;

namespace qarv::ui {

class TPlayerList : public QObject {
  Q_OBJECT
public:
  explicit TPlayerList(TSystemPaths paths, QObject* parent = nullptr);
  ~TPlayerList() override;

  TVideoListModel& Model() { return *model_; }
  // The player's root folder, ending in '/' (empty without a player), where it is mounted, and
  // its Video folder (kept when the player goes, so that the same player coming back is known).
  const std::string& Root() const { return root_; }
  const std::string& Mount() const { return mount_; }
  const std::string& VideoDir() const { return video_dir_; }
  bool Listing() const { return listing_; }

  // Lists the Video folder of `root` (again): the rows arrive while the window goes on, their
  // thumbnails made to fit `box`, in the model's order. A player new to the list first loses what
  // interrupted conversions left on it. The folder is followed from then on.
  void Load(const std::string& root, TThumbnailBox box);
  // The player went: its listing stops and its rows go.
  void Forget();
  // The listing stops; nothing more of it arrives.
  void Cancel();

signals:
  // The list has every row of the folder.
  void Listed();
  // The Video folder changed (a burst of changes, once it has settled).
  void FolderChanged();

private:
  void Follow();

  TSystemPaths paths_;
  TVideoListModel* model_;
  TVideoLister lister_;
  unsigned generation_ = 0;
  bool listing_ = false;
  std::string root_;
  std::string mount_;
  std::string video_dir_;
  QFileSystemWatcher* watcher_ = nullptr;
  QTimer settle_;
};

}  // namespace qarv::ui
