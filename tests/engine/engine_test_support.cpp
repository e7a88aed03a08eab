/*
 * Prepares what an engine test needs and turns failures into test results. The suite loads the
 * encoder libraries, then SetUp makes a fresh folder whose path, dir_, the clip makers, Out and
 * FilesInDir build on. Remux does the container copying, and RemuxWithAspect hooks into it just
 * before the header is written. MakeClip, RemuxWithAspect and Engine record a failure but still
 * return, so a test goes on with a path or engine that may be unusable.
 */
#include "tests/engine/engine_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <fstream>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"

namespace qarv::testing_support {

namespace fs = std::filesystem;

void EngineTest::SetUpTestSuite() {
  std::setlocale(LC_ALL, "C.UTF-8");
  ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg();
}

void EngineTest::SetUp() {
  temp_ = std::make_unique<fixtures::TTempFolder>("engine");
  dir_ = temp_->Path();
}

void EngineTest::TearDown() { temp_.reset(); }

// The spec is taken by value, so a test can reuse its own; a path set in it is replaced.
std::string EngineTest::MakeClip(const std::string& name, fixtures::TClipSpec spec) const {
  spec.path = (dir_ / name).string();
  std::string error;
  if (!fixtures::MakeClip(spec, error)) ADD_FAILURE() << name << ": " << error;
  return spec.path;
}

// The order decides what options reach: the inputs are already open when the options are parsed,
// so these act on the output. An option meant for an input must be parsed before OpenInputFile, as
// the input tests do.
std::unique_ptr<TCustomFFmpeg> EngineTest::Engine(const std::vector<std::string>& inputs, const std::string& output,
                                                 const TOptions& options, bool join) {
  auto e = NewEngine();
  for (const auto& input : inputs)
    if (!e->OpenInputFile(input)) ADD_FAILURE() << e->LastErrMsg;
  for (const auto& [name, value] : options) e->ParseOption(name, value);
  if (e->OpenOutputFile(output, join) < 1) ADD_FAILURE() << e->LastErrMsg;
  return e;
}

std::string EngineTest::RemuxWithAspect(const std::string& src, const std::string& name, AVRational sar) const {
  const std::string dst = (dir_ / name).string();
  // Both ratios are set because libavformat refuses to write a header when the stream and its
  // codec parameters clearly disagree.
  const bool ok = Remux(src, dst, "matroska", nullptr, [&](AVFormatContext*, AVFormatContext* oc) {
    for (unsigned i = 0; i < oc->nb_streams; ++i)
      if (oc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        oc->streams[i]->sample_aspect_ratio = oc->streams[i]->codecpar->sample_aspect_ratio = sar;
    return true;
  });
  if (!ok) ADD_FAILURE() << "cannot remux " << src << " into " << dst;
  return dst;
}

// Once `ok` is false the later steps are skipped, but the clean-up at the end still runs.
bool Remux(const std::string& src, const std::string& dst, const std::string& format,
           const std::function<bool(AVPacket* pkt, const AVStream* st)>& edit,
           const std::function<bool(AVFormatContext* ic, AVFormatContext* oc)>& prepare) {
  AVFormatContext* ic = nullptr;
  AVFormatContext* oc = nullptr;
  AVPacket* pkt = FF.av_packet_alloc();
  bool ok = pkt && FF.avformat_open_input(&ic, src.c_str(), nullptr, nullptr) >= 0 &&
            FF.avformat_find_stream_info(ic, nullptr) >= 0 &&
            FF.avformat_alloc_output_context2(&oc, nullptr, format.empty() ? nullptr : format.c_str(), dst.c_str()) >= 0;
  for (unsigned i = 0; ok && i < ic->nb_streams; ++i) {
    AVStream* st = FF.avformat_new_stream(oc, nullptr);
    ok = st && FF.avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar) >= 0;
    if (!ok) break;
    // A tag from the source container may mean nothing in the new one; zero lets the muxer choose.
    st->codecpar->codec_tag = 0;
    // This is a request: writing the header may change the time base, so the packet loop rescales
    // to the value it finds afterwards.
    st->time_base = ic->streams[i]->time_base;
  }
  ok = ok && (!prepare || prepare(ic, oc));
  ok = ok && FF.avio_open2(&oc->pb, dst.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) >= 0 &&
       FF.avformat_write_header(oc, nullptr) >= 0;
  while (ok && FF.av_read_frame(ic, pkt) >= 0) {
    const AVStream* ist = ic->streams[pkt->stream_index];
    if (!edit || edit(pkt, ist)) {
      FF.av_packet_rescale_ts(pkt, ist->time_base, oc->streams[pkt->stream_index]->time_base);
      // The muxer takes over the packet's data here; the unref below matters for packets that
      // `edit` left out.
      ok = FF.av_interleaved_write_frame(oc, pkt) >= 0;
    }
    FF.av_packet_unref(pkt);
  }
  ok = ok && FF.av_write_trailer(oc) >= 0;
  if (oc) {
    if (oc->pb) FF.avio_closep(&oc->pb);
    FF.avformat_free_context(oc);
  }
  if (ic) FF.avformat_close_input(&ic);
  FF.av_packet_free(&pkt);
  return ok;
}

std::string EngineTest::MakeSizelessVideo(const std::string& name) const {
  // No start code in it: a reader of the raw MPEG-4 video format finds one stream of unknown
  // size and pixel format.
  const std::string dst = (dir_ / name).string();
  // The explicit length keeps the zero bytes, and the temporary stream closes the file before the
  // path is returned.
  std::ofstream(dst, std::ios::binary) << std::string(64, '\0');
  return dst;
}

std::vector<std::string> EngineTest::FilesInDir() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting makes comparisons repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

TLogCapture::TLogCapture() {
  logger_.SetTriggerEventInMainThread(false);
  logger_.SetLogLevel(llDebug);
  // The callback holds `this`; logger_ is declared last and so destroyed before the vectors it
  // fills.
  logger_.OnLog = [this](const void*, uint32_t, TLogLevel level, const std::string& m) {
    lines.push_back(m);
    levels.push_back(level);
  };
}

// Matches whole lines, not parts of them.
int TLogCapture::Count(const std::string& text) const {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Exceptions of other types pass through to the test.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const FFmpegException& e) {
    return e.what();
  }
  return "(no exception)";
}

int64_t OptInt(void* obj, const char* name) {
  int64_t v = -1;
  EXPECT_GE(FF.av_opt_get_int(obj, name, 0, &v), 0) << name;
  return v;
}

std::string OptText(void* obj, const char* name) {
  uint8_t* text = nullptr;
  // Unlike OptInt, a failed lookup is not a test failure here.
  if (FF.av_opt_get(obj, name, 0, &text) < 0 || !text) return "(none)";
  std::string s = reinterpret_cast<char*>(text);
  FF.av_free(text);
  return s;
}

std::string DictValue(AVDictionary* d, const char* key) {
  AVDictionaryEntry* e = FF.av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "(none)";
}

}  // namespace qarv::testing_support
