// Presets: named lists of option lines, built in or read from a file. A preset's lines are
// library options and codec names only; they never reach the option table, so a preset file can
// set values but cannot make the engine do anything else (open files, load plug-ins, ...).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

using TLines = std::vector<std::pair<std::string, std::string>>;

// "+a-b+c" (a first name without sign counts as "+") as names and whether each is set.
std::vector<std::pair<std::string, bool>> FlagTokens(const std::string& value) {
  std::vector<std::pair<std::string, bool>> tokens;
  bool on = true;
  std::string name;
  auto flush = [&] {
    if (!name.empty()) tokens.emplace_back(name, on);
    name.clear();
  };
  for (char c : value) {
    if (c == '+' || c == '-') {
      flush();
      on = c == '+';
    } else {
      name += c;
    }
  }
  flush();
  return tokens;
}

// Lines of presets written for an older FFmpeg, in their current form: the x264 settings moved
// from the generic codec options into the H.264 encoder's own (flags2's bpyramid, wpred,
// mixed_refs, dct8x8, fastpskip, mbtree became b-pyramid, weightb, mixed-refs, 8x8dct,
// fast-pskip, mbtree; partitions' "+parti8x8" became a list "i8x8,..."; directpred became
// direct-pred, subq x264's own subme, cqp qp). Old flags with no current equivalent go to
// `dropped`. Empty when the line is not such an old one, or names something never known.
TLines CurrentForm(const std::string& key, const std::string& value, std::vector<std::string>& dropped) {
  TLines lines;
  static const char* const kGone[] = {"brdo", "skiprd", "ivlc"};  // old flags2 names without a successor
  if (SameText(key, "flags2")) {
    static const struct {
      const char* old_flag;
      const char* option;
      const char* on;
      const char* off;
    } kFlags[] = {{"bpyramid", "b-pyramid", "normal", "none"}, {"wpred", "weightb", "1", "0"},
                  {"mixed_refs", "mixed-refs", "1", "0"},     {"dct8x8", "8x8dct", "1", "0"},
                  {"fastpskip", "fast-pskip", "1", "0"},      {"mbtree", "mbtree", "1", "0"},
                  {"aud", "aud", "1", "0"},                   {"psy", "psy", "1", "0"},
                  {"ssim", "ssim", "1", "0"}};
    for (const auto& token : FlagTokens(value)) {
      const std::string& flag = token.first;
      const bool on = token.second;
      const auto* known = std::find_if(std::begin(kFlags), std::end(kFlags),
                                       [&](const auto& k) { return SameText(flag, k.old_flag); });
      if (known != std::end(kFlags))
        lines.emplace_back(known->option, on ? known->on : known->off);
      else if (std::any_of(std::begin(kGone), std::end(kGone), [&](const char* g) { return SameText(flag, g); }))
        dropped.push_back(std::string(on ? "+" : "-") + flag);
      else
        return {};
    }
  } else if (SameText(key, "partitions") && value.find("part") != std::string::npos) {
    std::string list;
    for (const auto& [part, on] : FlagTokens(value)) {
      if (part.rfind("part", 0) != 0) return {};
      if (on) list += (list.empty() ? "" : ",") + part.substr(4);  // "parti8x8" -> "i8x8"
    }
    lines.emplace_back("partitions", list.empty() ? "none" : list);
  } else if (SameText(key, "directpred")) {
    lines.emplace_back("direct-pred", value);
  } else if (SameText(key, "subq")) {
    lines.emplace_back("x264-params", "subme=" + value);
  } else if (SameText(key, "cqp")) {
    lines.emplace_back("qp", value);
  }
  return lines;
}

}  // namespace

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
    // Presets are a few dozen lines; a file larger than this is not one, and would be read whole.
    constexpr uintmax_t kMaxPresetBytes = 1 << 20;
    const uintmax_t bytes = std::filesystem::file_size(preset, ec);
    if (ec) throw FFmpegException(Format("Preset \"%s\" not found", preset.c_str()));
    if (bytes > kMaxPresetBytes)
      throw FFmpegException(Format("Preset \"%s\" is larger than %ju bytes: not a preset", preset.c_str(),
                                   static_cast<uintmax_t>(kMaxPresetBytes)));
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
    } else {
      // A line of an older FFmpeg's x264 settings takes its current form first: some old names
      // are still taken by today's libraries, but mean nothing to the H.264 encoder any more.
      std::vector<std::string> dropped;
      const TLines current = CurrentForm(key, value, dropped);
      bool applied = true;
      if (current.empty() && dropped.empty())
        applied = SetDefaultOption(key, value);
      else
        for (const auto& [k, v] : current) applied = applied && SetDefaultOption(k, v);
      if (!applied)
        throw FFmpegException(Format("%s: Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                     label.c_str(), line.c_str(), key.c_str(), value.c_str()));
      for (const std::string& d : dropped)
        DefaultLogger()->Log(this, llVerbose, "%s: \"%s\" of \"%s\" has no equivalent any more; left out",
                             label.c_str(), d.c_str(), line.c_str());
    }
  }
}

}  // namespace qarv
