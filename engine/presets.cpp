// Presets: named lists of option lines, built in or read from a file. A preset's lines are
// library options and codec names only; they never reach the option table, so a preset file can
// set values but cannot make the engine do anything else (open files, load plug-ins, ...).
#include <filesystem>
#include <fstream>
#include <sstream>

#include "avlib/exceptions.h"
#include "avlib/utils.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"

namespace qarv {

std::string TCustomFFmpeg::LookupBuiltinPreset(const std::string& name) {
  for (const TOptionsPreset& p : BuiltinPresets())
    if (SameText(p.Name, name)) return p.Value;
  return std::string();
}

void TCustomFFmpeg::ApplyPreset(const std::string& opt, const std::string& preset) {
  if (opt.empty() || preset.empty()) return;
  const char kind = opt[0];
  Assert(kind == 'a' || kind == 'v' || kind == 's' || kind == 'f', "preset option must be apre, vpre, spre or fpre");

  std::string text, label;
  if (kind != 'f') {
    text = LookupBuiltinPreset(preset);
    if (!text.empty()) {
      label = preset;
    } else {
      const std::string& codec = kind == 'v' ? video_codec_name : kind == 'a' ? audio_codec_name : subtitle_codec_name;
      if (!codec.empty()) {
        text = LookupBuiltinPreset(codec + "-" + preset);
        if (!text.empty()) label = codec + "-" + preset;
      }
    }
  }
  if (text.empty()) {
    label = preset;
    // Only a regular file has an end to read to: a pipe waits for a writer, a device may
    // never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(preset, ec))
      throw FFmpegException(Format("Preset \"%s\" not found", preset.c_str()));
    std::ifstream file(preset, std::ios::binary);
    if (!file) throw FFmpegException(Format("Preset \"%s\" not found", preset.c_str()));
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
  }
  ApplyPresetText(label, text);
}

void TCustomFFmpeg::ApplyPresetText(const std::string& label, const std::string& text) {
  // Any line break form (CR LF, CR, LF) separates lines.
  std::string normalised;
  const std::string trimmed = Trim(text);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r') {
      normalised += '\n';
      if (i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
    } else {
      normalised += trimmed[i];
    }
  }
  std::istringstream lines(normalised);
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (key.empty() || value.empty())
      throw FFmpegException(Format("%s: Invalid syntax: \"%s\"", label.c_str(), line.c_str()));
    if (SameText(key, "acodec")) {
      SetAudioCodec(value);
    } else if (SameText(key, "vcodec")) {
      SetVideoCodec(value);
    } else if (SameText(key, "scodec")) {
      SetSubtitleCodec(value);
    } else if (!SetDefaultOption(key, value)) {
      throw FFmpegException(Format("%s: Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                   label.c_str(), line.c_str(), key.c_str(), value.c_str()));
    }
  }
}

}  // namespace qarv
