#include "ui/player_list.h"


#include <QFileSystemWatcher>
#include <memory>

#include "app/output_file.h"
#include "app/size_estimate.h"
#include "avlib/logger.h"

namespace qarv::ui {

TPlayerList::TPlayerList(TSystemPaths paths, QObject* parent)
    : QObject(parent), paths_(std::move(paths)), model_(new TVideoListModel(this)) {
  // Copies and removals come in bursts (a file grows while it is copied): one look at the end.
  settle_.setSingleShot(true);
  settle_.setInterval(400);
  connect(&settle_, &QTimer::timeout, this, &TPlayerList::FolderChanged);
}

TPlayerList::~TPlayerList() { Cancel(); }

void TPlayerList::Cancel() {
  lister_.Cancel();
  ++generation_;
  listing_ = false;
}

void TPlayerList::Forget() {
  Cancel();
  model_->Clear();
  root_.clear();
  mount_.clear();
}

void TPlayerList::Follow() {
  if (!watcher_) {
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
  }
  if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
  watcher_->addPath(QString::fromStdString(video_dir_));
}

void TPlayerList::Load(const std::string& root, TThumbnailBox box) {
  const bool new_player = root != root_;
  root_ = root;
  mount_ = MountPointOf(root, paths_);
  video_dir_ = root + "Video/";
  // What killed or powerless conversions left goes: unfinished files without an index, which
  // play nowhere and only take the player's room. Once each time the player comes, not at every
  // look the folder watcher asks for (this is the main thread, and the folder may be on a slow stick).
  if (new_player)
    for (const TLeftover& l : RemoveLeftovers(video_dir_))
      DefaultLogger()->Log(nullptr, llInfo,
                           "Removed " + l.Path + ", the unfinished file of an interrupted conversion (" + SizeText(l.Bytes) +
                               ")");
  Cancel();
  const unsigned generation = generation_;
  listing_ = true;
  model_->Clear();
  Follow();
  // Rows are added as they come (on this thread), unless a newer listing has begun since; each
  // carries when its file was written, so that the list can be sorted again without reading the
  // folder.
  lister_.Start(
      root, TListOptions{box, model_->Order(), {}},
      [this, generation](std::unique_ptr<TQarvVEVideoInfoRec> rec) {
        const int64_t written = rec->Written;
        if (generation == generation_) model_->Append(std::move(rec), written);
      },
      [this, generation] {
        if (generation != generation_) return;
        listing_ = false;
        emit Listed();
      });
}

}  // namespace qarv::ui
