#include "ui/window_log.h"

#include <QStandardPaths>

namespace qarv::ui {

std::string WindowLogPath() {
  // The generic cache folder follows XDG_CACHE_HOME; the program's own would follow the
  // application's organisation name, which this program does not set.
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  return (cache + QStringLiteral("/qarv-video-encode/qarv-video-encode.log")).toStdString();
}

TWindowLog::TWindowLog() : file_(std::make_shared<TRotatingLog>(WindowLogPath())), route_(file_) {
  DefaultLogger()->Log(nullptr, llInfo, std::string("qarv-video-encode ") + QARV_VERSION + " started");
}

}  // namespace qarv::ui
