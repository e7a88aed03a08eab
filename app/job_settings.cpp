#include "app/job_settings.h"

#include <sys/stat.h>

#include <cmath>

#include "avlib/utils.h"
#include "app/output_file.h"
#include "app/video_library.h"

namespace qarv {

const char* const kProgressDoneLabel = "100%";

std::string CapFrameSize(int width, int height) {
  if (width > 720 || height > 480) return "720x480";
  return Format("%dx%d", width, height);
}

std::string CapFrameRate(int num, int den) {
  long double q = static_cast<long double>(num) / den;  // 0/0 is NaN, n/0 infinite: no trap
  if (q > 30.0L || std::isnan(q)) return "30";
  // One decimal with a point, whatever the locale says.
  long long tenths = std::llround(static_cast<double>(q) * 10);
  return Format("%s%lld.%lld", tenths < 0 ? "-" : "", std::llabs(tenths) / 10, std::llabs(tenths) % 10);
}

std::string ChangeFileExt(const std::string& name, const std::string& ext) {
  std::string old = ExtractFileExt(name);
  return name.substr(0, name.size() - old.size()) + ext;
}

std::string FreeOutputName(const std::string& folder, const std::string& input_path) {
  // Any entry takes the name, in either case: a folder could not be written, a dangling link
  // would be followed, and the player's file system tells no case apart.
  const TTakenNames taken(folder);
  const std::string name = PlayerFileName(input_path);
  int n = 0;
  while (taken.Taken(CandidateName(name, n))) ++n;
  return folder + CandidateName(name, n);
}

int64_t RemainingSeconds(int64_t current, int64_t total, int64_t elapsed_us) {
  if (total <= 0 || current <= 0 || elapsed_us < 3000000) return -1;
  if (current >= total) return 0;
  const long double per_unit = static_cast<long double>(elapsed_us) / current;  // of wall time
  return std::llround(static_cast<double>(per_unit * (total - current) / 1e6));
}

std::string DurationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds >= 3600)
    return Format("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
  return Format("%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

int ProgressPosition(int64_t current, int64_t total) {
  if (total <= 0) return 0;
  int64_t pos = current * 100 / total;
  return static_cast<int>(pos < 0 ? 0 : pos > 100 ? 100 : pos);
}

std::string ProgressLabel(int64_t current, int64_t total, int fps) {
  // Without a known length the time reached so far is what can be told.
  if (total <= 0) {
    const int64_t seconds = current > 0 ? current / 1000000 : 0;
    return Format("\xe5\xb7\xb2\xe8\xbd\xac\xe6\x8d\xa2 %02lld:%02lld:%02lld  FPS:%d/\xe7\xa7\x92",  // 已转换
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60), fps);
  }
  double percent = static_cast<double>(current * 100) / static_cast<double>(total);
  long long tenths = std::llround(percent * 10);
  return Format("\xe8\xbf\x9b\xe5\xba\xa6:%s%lld.%lld%%  FPS:%d/\xe7\xa7\x92", tenths < 0 ? "-" : "",
                std::llabs(tenths) / 10, std::llabs(tenths) % 10, fps);
}

}  // namespace qarv
