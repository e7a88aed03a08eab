// The set-up of a conversion: stream mapping and its checks, stream copy parameters, failures
// that end the task (with the empty output removed), two-pass statistics files, metadata and
// chapters, the video filter graph.
#include <cstring>
#include <fstream>

#include "avlib/entry_points.h"
#include "avlib/utils.h"
#include "engine/decoder_threads.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace fs = std::filesystem;

namespace {

class SetupTest : public EngineTest {
protected:

  // Runs the conversion inline; the fatal message, or empty.
  static std::string Run(TCustomFFmpeg& e) {
    int terminated = 0;
    e.OnTerminate = [&](TCustomFFmpeg*) { ++terminated; };
    e.StartConvert(false);
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(e.EncoderList.Count(), 0);
    EXPECT_EQ(e.DecoderList.Count(), 0);
    return e.FatalException ? e.FatalMessage : std::string();
  }
};

}  // namespace

TEST_F(SetupTest, MapChecksRefuseWhatDoesNotExist) {
  const struct {
    std::vector<TAVStreamMap> maps;
    const char* message;
  } cases[] = {
      {{{0, 0, 0, 0}}, "Number of stream maps must match number of output streams"},
      {{{0, 5, 0, 5}, {0, 1, 0, 1}}, "Could not find input stream #0.5"},
      {{{1, 0, 1, 0}, {0, 1, 0, 1}}, "Could not find input stream #1.0"},
      {{{0, 0, 0, 7}, {0, 1, 0, 1}}, "Could not find sync stream #0.7"},
      {{{0, 1, 0, 1}, {0, 0, 0, 0}}, "Codec type mismatch for mapping #0.1 (Audio) -> #0.0 (Video)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string out = Out("maps.mp4");
    auto e = Engine({FixturePath("avi_mpeg4_mp3")}, out, {{"vcodec", "mpeg4"}, {"acodec", "aac"}});
    e->stream_maps = c.maps;
    EXPECT_EQ(Run(*e), c.message);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(SetupTest, StreamsAreMappedAutomatically) {
  // Video from the first input, audio from the second (the first has none); a second audio
  // output finds no unused input stream and shares the last one of its type.
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.width = 64;
  spec.height = 48;
  spec.duration = 0.4;
  const std::string video = MakeClip("video_only.mkv", spec);
  const std::string out = Out("mapped.mkv");
  auto e = Engine({video, FixturePath("mp3_audio_only")}, out, {{"vcodec", "mpeg4"}, {"acodec", "mp2"}});
  e->ParseOption("acodec", "mp2");
  e->AddStreamToLastOutput("newaudio");
  e->TranscodeSetup();
  ASSERT_EQ(e->ost_table.size(), 3u);
  EXPECT_EQ(e->ost_table[0]->source_index, 0);  // input 0, stream 0
  EXPECT_EQ(e->ost_table[1]->source_index, 1);  // input 1, stream 0
  EXPECT_EQ(e->ost_table[2]->source_index, 1);
  EXPECT_EQ(e->ost_table[1]->sync_ist, e->ist_table[1].get());
  EXPECT_EQ(e->ist_table[0]->decoding_needed, 1);
  EXPECT_EQ(e->EncoderList.Count(), 3);
  EXPECT_EQ(e->DecoderList.Count(), 2);
  e->TranscodeCleanup();
  EXPECT_EQ(e->EncoderList.Count(), 0);
  EXPECT_EQ(e->DecoderList.Count(), 0);
}

namespace {

// A Matroska copy of `video` that also carries the first picture of `cover`, a PNG, as cover art:
// an attachment, which readers show as one more video stream holding one attached picture.
bool WithCoverArt(const std::string& video, const std::string& cover, const std::string& dst) {
  return Remux(video, dst, "matroska", nullptr, [&](AVFormatContext*, AVFormatContext* oc) {
    AVFormatContext* pic = nullptr;
    AVPacket* pkt = FF.av_packet_alloc();
    AVStream* art = FF.avformat_new_stream(oc, nullptr);
    bool ok = pkt && art && FF.avformat_open_input(&pic, cover.c_str(), nullptr, nullptr) >= 0 &&
              FF.av_read_frame(pic, pkt) >= 0;
    if (ok) {
      // An attachment is the whole file in the stream's extra data.
      art->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
      art->codecpar->codec_id = AV_CODEC_ID_PNG;
      art->codecpar->extradata = static_cast<uint8_t*>(FF.av_mallocz(pkt->size + AV_INPUT_BUFFER_PADDING_SIZE));
      ok = art->codecpar->extradata != nullptr;
      if (ok) {
        std::memcpy(art->codecpar->extradata, pkt->data, pkt->size);
        art->codecpar->extradata_size = pkt->size;
      }
      FF.av_dict_set(&art->metadata, "filename", "cover.png", 0);
      FF.av_dict_set(&art->metadata, "mimetype", "image/png", 0);
    }
    FF.av_packet_free(&pkt);
    if (pic) FF.avformat_close_input(&pic);
    return ok;
  });
}

}  // namespace

// Among several video streams the best described one is taken; cover art, whatever its size, is
// no candidate while a moving picture is there, and of two equal streams the first one is taken.
TEST_F(SetupTest, AutomaticMappingPassesOverCoverArt) {
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.width = 160;
  spec.height = 120;
  spec.duration = 0.4;
  const std::string small = MakeClip("small.mkv", spec);
  const std::string twin = MakeClip("twin.mkv", spec);
  spec.width = 640;
  spec.height = 480;
  const std::string large = MakeClip("large.mkv", spec);
  spec.video_codec = "png";
  spec.duration = 0.04;
  const std::string cover = MakeClip("cover.mkv", spec);
  const std::string covered = Out("covered.mkv");
  ASSERT_TRUE(WithCoverArt(small, cover, covered));

  const struct {
    const char* name;
    std::vector<std::string> inputs;
    int marked;  // an input given the cover-art disposition on its first stream after opening, or -1
    std::vector<int> expected;  // the input stream of each video output ("newvideo" adds the second)
  } cases[] = {
      {"cover art after the video", {covered}, -1, {0}},
      {"a larger cover before the video", {large, small}, 0, {1}},
      {"nothing but a cover", {large}, 0, {0}},
      {"equal streams", {small, twin}, -1, {0}},
      {"the larger stream", {small, large}, -1, {1}},
      // A second video output shares the moving picture rather than take the free cover.
      {"a second output beside a cover", {covered}, -1, {0, 0}},
      {"a second output, a cover first", {large, small}, 0, {1, 1}},
      {"a second output with two videos", {small, large}, -1, {1, 0}},
      {"a second output, nothing but a cover", {large}, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Engine(c.inputs, Out("mapped.mkv"), {{"vcodec", "mpeg4"}, {"r", "25"}});
    if (c.expected.size() > 1) {
      e->ParseOption("vcodec", "mpeg4");
      e->ParseOption("newvideo", "");
    }
    if (c.marked >= 0) e->input_files[c.marked]->streams[0]->disposition |= AV_DISPOSITION_ATTACHED_PIC;
    if (c.inputs[0] == covered) {
      // The reader shows the cover as a second video stream of its own.
      ASSERT_EQ(e->input_files[0]->nb_streams, 2u);
      EXPECT_TRUE(e->input_files[0]->streams[1]->disposition & AV_DISPOSITION_ATTACHED_PIC);
      EXPECT_EQ(e->input_files[0]->streams[1]->codecpar->width, 640);
    }
    e->TranscodeSetup();
    ASSERT_EQ(e->ost_table.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(e->ost_table[i]->source_index, c.expected[i]) << i;
    e->TranscodeCleanup();
  }
}

TEST_F(SetupTest, CopiedAudioKeepsItsBlockAlignExceptMp3OfOneAndAc3) {
  TClipSpec ac3;
  ac3.audio_codec = "ac3";
  ac3.duration = 0.3;
  const std::string ac3_clip = MakeClip("ac3.mkv", ac3);
  const struct {
    std::string input;
    int block_align, expected;
  } cases[] = {{FixturePath("avi_mpeg4_mp3"), 1, 0},
               {FixturePath("avi_mpeg4_mp3"), 576, 576},
               {FixturePath("mpg_mpeg2_mp2"), 1, 1},
               {ac3_clip, 1, 0},
               {ac3_clip, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + std::to_string(c.block_align));
    auto e = Engine({c.input}, Out("copy.mkv"), {{"vn", "1"}, {"acodec", "copy"}});
    for (AVCodecContext* dec : e->input_codec_contexts[0])
      if (dec->codec_type == AVMEDIA_TYPE_AUDIO) dec->block_align = c.block_align;
    e->TranscodeSetup();
    ASSERT_EQ(e->ost_table.size(), 1u);
    EXPECT_EQ(e->ost_table[0]->encoding_needed, 0);
    EXPECT_EQ(e->EncoderOf(e->ost_table[0])->block_align, c.expected);
    EXPECT_EQ(e->ost_table[0]->st->codecpar->block_align, c.expected);
    e->TranscodeCleanup();
  }
}

TEST_F(SetupTest, StreamCopyIsRefusedWhereFramesWouldBeNeeded) {
  const struct {
    const char* name;
    TOptions options;
    void (*arm)(TCustomFFmpeg&);
    const char* message;
  } cases[] = {
      {"volume", {{"vn", "1"}, {"acodec", "copy"}, {"vol", "300"}}, nullptr,
       "-acodec copy and -vol are incompatible (frames are not decoded)"},
      {"audio hook", {{"vn", "1"}, {"acodec", "copy"}},
       [](TCustomFFmpeg& e) { e.OnAudioHook = [](TCustomFFmpeg*, int64_t, const uint8_t*, int, int, int, int) {}; },
       "-acodec copy and AudioHook are incompatible (frames are not decoded)"},
      {"video hook", {{"an", "1"}, {"vcodec", "copy"}},
       [](TCustomFFmpeg& e) {
         e.OnOutputVideoHook = [](TCustomFFmpeg*, TBitmap&, int, int64_t, bool&, bool&) {};
       },
       "-vcodec copy and VideoHook are incompatible (frames are not decoded)"},
      {"post hooks", {{"an", "1"}, {"vcodec", "copy"}},
       [](TCustomFFmpeg& e) { e.SetPostHooks(TPostHooks{phBitmap}); },
       "-vcodec copy and PostHooks are incompatible (frames are not decoded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Out("refused.mkv");
    auto e = Engine({FixturePath("avi_mpeg4_mp3")}, out, c.options);
    if (c.arm) c.arm(*e);
    EXPECT_EQ(Run(*e), c.message);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(SetupTest, StreamCopyPassesEveryPacketFromTheFirstKeyFrame) {
  // An input whose video starts after its first key frame: the copy waits for the next one
  // unless initial non-key frames are wanted.
  TClipSpec spec;
  spec.video_codec = "mpeg2video";
  spec.audio_codec = "mp2";
  spec.width = 160;
  spec.height = 120;
  spec.duration = 2.0;
  const std::string source = MakeClip("whole.mkv", spec);
  const std::string input = Out("cut.mkv");
  int video_seen = 0;
  ASSERT_TRUE(Remux(source, input, "matroska", [&](AVPacket*, const AVStream* st) {
    return st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || ++video_seen > 3;
  }));
  const TFileFacts in = ReadBack(input);
  for (bool initial : {false, true}) {
    SCOPED_TRACE(initial);
    const std::string out = Out(initial ? "copy_all.mkv" : "copy_key.mkv");
    TOptions options = {{"vcodec", "copy"}, {"acodec", "copy"}};
    if (initial) options.push_back({"copyinkf", "1"});
    auto e = Engine({input}, out, options);
    EXPECT_EQ(Run(*e), "");
    EXPECT_TRUE(e->Finished);
    e.reset();
    const TFileFacts copy = ReadBack(out);
    ASSERT_TRUE(copy.opened);
    const TStreamFacts* v = copy.First(AVMEDIA_TYPE_VIDEO);
    const TStreamFacts* a = copy.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec, AV_CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(a->codec, AV_CODEC_ID_MP2);
    EXPECT_EQ(a->packets, in.First(AVMEDIA_TYPE_AUDIO)->packets);
    // The fixture has a key frame every 10 pictures; the first 3 were cut away.
    EXPECT_EQ(v->packets, in.First(AVMEDIA_TYPE_VIDEO)->packets - (initial ? 0 : 7));
    if (!initial) {
      EXPECT_EQ(copy.decode_errors, 0);
    }
  }
}

TEST_F(SetupTest, AFailingEncoderEndsTheTaskWithItsMessageAndNoFileIsLeft) {
  // MP2 takes at most two channels: the audio encoder fails after the video encoder opened.
  const std::string out = Out("failed.mkv");
  auto e = Engine({FixturePath("avi_mpeg4_mp3")}, out, {{"vcodec", "mpeg4"}, {"acodec", "mp2"}, {"ac", "6"}});
  EXPECT_EQ(Run(*e),
            "Error while opening encoder for output stream #0.1 (Audio) - maybe incorrect parameters such as "
            "bit_rate, rate, width or height. Please check error log message to find out more detail information.");
  EXPECT_FALSE(e->Finished);
  EXPECT_TRUE(e->Terminated);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(SetupTest, AnOutputWithoutStreamsIsRefused) {
  const std::string out = Out("nothing.mkv");
  auto e = Engine({FixturePath("avi_mpeg4_mp3")}, out, {{"vn", "1"}, {"an", "1"}});
  EXPECT_EQ(Run(*e), "Output file #0 does not contain any stream");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(SetupTest, TwoPassEncodingWritesThenReadsItsStatistics) {
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.width = 160;
  spec.height = 120;
  spec.duration = 0.6;
  const std::string input = MakeClip("twopass.mkv", spec);
  const std::string prefix = Out("stats");
  const std::string log = prefix + "-0.log";
  {
    auto e = Engine({input}, Out("pass1.mkv"), {{"vcodec", "mpeg4"}, {"b", "200000"}, {"pass", "1"}, {"passlogfile", prefix}});
    EXPECT_EQ(Run(*e), "");
  }
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.rfind("in:", 0) == 0;
  EXPECT_EQ(lines, 15);  // one per frame
  {
    auto e = Engine({input}, Out("pass2.mkv"), {{"vcodec", "mpeg4"}, {"b", "200000"}, {"pass", "2"}, {"passlogfile", prefix}});
    EXPECT_EQ(Run(*e), "");
    EXPECT_TRUE(e->Finished);
  }
  EXPECT_EQ(ReadBack(Out("pass2.mkv")).First(AVMEDIA_TYPE_VIDEO)->frames, 15);
  {
    auto e = Engine({input}, Out("pass2b.mkv"), {{"vcodec", "mpeg4"}, {"pass", "2"}, {"passlogfile", Out("none")}});
    EXPECT_EQ(Run(*e), "Cannot read file: Error reading log file \"" + Out("none") + "-0.log\" for pass-2 encoding");
  }
}

TEST_F(SetupTest, ReadFileToBufferGivesTheContentWithAZeroAfterIt) {
  const std::string name = Out("buffer.txt");
  std::ofstream(name, std::ios::binary) << "abc";
  uint8_t* buf = nullptr;
  int size = 0;
  ASSERT_EQ(TCustomFFmpeg::ReadFileToBuffer(name, buf, size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("abc\0", 4));
  FF.av_free(buf);
  EXPECT_EQ(TCustomFFmpeg::ReadFileToBuffer(Out("missing.txt"), buf, size), -1);
}

TEST_F(SetupTest, MetadataAndChapterMapsCheckTheirIndexes) {
  const struct {
    std::vector<std::array<TAVMetaDataMap, 2>> meta;
    std::vector<TAVChapterMap> chapters;
    const char* message;
  } cases[] = {
      {{{TAVMetaDataMap{0, 's', 3}, TAVMetaDataMap{0, 'g', 0}}}, {}, "Invalid stream index 3 while processing metadata maps"},
      {{{TAVMetaDataMap{2, 'g', 0}, TAVMetaDataMap{0, 'g', 0}}}, {}, "Invalid output file index 2 while processing metadata maps"},
      {{{TAVMetaDataMap{0, 'g', 0}, TAVMetaDataMap{0, 'c', 0}}}, {}, "Invalid chapter index 0 while processing metadata maps"},
      {{}, {TAVChapterMap{3, 0}}, "Invalid input file index 3 in chapter mapping."},
      {{}, {TAVChapterMap{0, 1}}, "Invalid output file index 1 in chapter mapping."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto e = Engine({FixturePath("mp4_h264_aac")}, Out("maps.mkv"), {{"vcodec", "mpeg4"}, {"acodec", "mp2"}});
    e->meta_data_maps = c.meta;
    e->chapter_maps = c.chapters;
    EXPECT_EQ(Run(*e), c.message);
  }
}

TEST_F(SetupTest, GlobalMetadataIsCopiedByAMap) {
  const std::string out = Out("tagged.mkv");
  auto e = Engine({FixturePath("mp4_h264_aac")}, out, {{"vcodec", "mpeg4"}, {"acodec", "mp2"}});
  e->meta_data_maps = {{TAVMetaDataMap{0, 'g', 0}, TAVMetaDataMap{0, 'g', 0}}};
  EXPECT_EQ(Run(*e), "");
  AVFormatContext* ic = nullptr;
  ASSERT_GE(FF.avformat_open_input(&ic, out.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(DictValue(ic->metadata, "title"), "qarv fixture");
  FF.avformat_close_input(&ic);
}

namespace {

// Adds chapters (start, end in milliseconds, title) to a Matroska copy of `src`.
bool WithChapters(const std::string& src, const std::string& dst,
                  const std::vector<std::tuple<int64_t, int64_t, const char*>>& chapters) {
  return Remux(src, dst, "matroska", nullptr, [&](AVFormatContext*, AVFormatContext* oc) {
    bool ok = true;
    for (size_t k = 0; ok && k < chapters.size(); ++k) {
      auto* ch = static_cast<AVChapter*>(FF.av_mallocz(sizeof(AVChapter)));
      auto** list = static_cast<AVChapter**>(FF.av_realloc(oc->chapters, (oc->nb_chapters + 1) * sizeof(AVChapter*)));
      ok = ch && list;
      if (!ok) break;
      ch->id = static_cast<int64_t>(k + 1);
      ch->time_base = AVRational{1, 1000};
      ch->start = std::get<0>(chapters[k]);
      ch->end = std::get<1>(chapters[k]);
      FF.av_dict_set(&ch->metadata, "title", std::get<2>(chapters[k]), 0);
      oc->chapters = list;
      oc->chapters[oc->nb_chapters++] = ch;
    }
    return ok;
  });
}

std::vector<std::tuple<int64_t, int64_t, std::string>> ChaptersOf(const std::string& path) {
  std::vector<std::tuple<int64_t, int64_t, std::string>> list;
  AVFormatContext* ic = nullptr;
  if (FF.avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return list;
  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    const AVRational ms{1, 1000};
    list.emplace_back(FF.av_rescale_q(ch->start, ch->time_base, ms), FF.av_rescale_q(ch->end, ch->time_base, ms),
                      DictValue(ch->metadata, "title"));
  }
  FF.avformat_close_input(&ic);
  return list;
}

}  // namespace

TEST_F(SetupTest, ChaptersAreCopiedWithinTheConvertedSpan) {
  const std::string input = Out("chapters.mkv");
  ASSERT_TRUE(WithChapters(FixturePath("avi_mpeg4_mp3"), input, {{0, 800, "one"}, {800, 1400, "two"}, {1400, 2000, "three"}}));
  using TList = std::vector<std::tuple<int64_t, int64_t, std::string>>;
  const struct {
    const char* name;
    TOptions input_options, options;
    TList expected;
  } cases[] = {
      {"all", {}, {}, {{0, 800, "one"}, {800, 1400, "two"}, {1400, 2000, "three"}}},
      {"from 1 s", {{"ss", "1"}}, {}, {{0, 400, "two"}, {400, 1000, "three"}}},
      {"for 0.5 s", {}, {{"t", "0.5"}}, {{0, 500, "one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Out("chaptered.mkv");
    auto e = NewEngine();
    for (const auto& [name, value] : c.input_options) e->ParseOption(name, value);
    ASSERT_TRUE(e->OpenInputFile(input)) << e->LastErrMsg;
    e->ParseOption("vcodec", "mpeg4");
    e->ParseOption("acodec", "mp2");
    for (const auto& [name, value] : c.options) e->ParseOption(name, value);
    ASSERT_EQ(e->OpenOutputFile(out, false), 1) << e->LastErrMsg;
    EXPECT_EQ(Run(*e), "");
    e.reset();
    EXPECT_EQ(ChaptersOf(out), c.expected);
  }
}

TEST_F(SetupTest, AFilterGraphShapesThePictures) {
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.width = 160;
  spec.height = 120;
  spec.duration = 0.4;
  const std::string input = MakeClip("filtered.mkv", spec);
  const std::string out = Out("flipped.mkv");
  auto e = Engine({input}, out, {{"vcodec", "mpeg4"}, {"qscale", "2"}, {"s", "320x240"}, {"vf", "vflip"}});
  EXPECT_EQ(Run(*e), "");
  e.reset();
  const TFileFacts facts = ReadBack(out);
  ASSERT_NE(facts.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(facts.First(AVMEDIA_TYPE_VIDEO)->width, 320);
  EXPECT_EQ(facts.First(AVMEDIA_TYPE_VIDEO)->frames, 10);
  std::vector<uint8_t> got, ref;
  ASSERT_TRUE(PictureAt(out, 0.2, 320, 240, got));
  ASSERT_TRUE(PictureAt(input, 0.2, 320, 240, ref));
  std::vector<uint8_t> flipped(ref.size());
  for (int y = 0; y < 240; ++y) std::copy_n(&ref[(239 - y) * 960], 960, &flipped[y * 960]);
  EXPECT_GE(Psnr(got, flipped), 25.0);
  EXPECT_LT(Psnr(got, ref), 20.0);

  auto bad = Engine({input}, Out("bad_filter.mkv"), {{"vcodec", "mpeg4"}, {"vf", "nosuchfilter"}});
  const std::string message = Run(*bad);
  EXPECT_EQ(message.rfind("Error opening filters: ", 0), 0u) << message;
}

// A damaged AVI header claims pictures of 1303839842x664916781 for a codec nothing decodes: the
// scaler made for that size took 1.8 GB before anything showed the size false. The set-up now
// refuses a picture no decoder here makes; one at the limit still gets its scaler.
TEST_F(SetupTest, APictureLargerThanAnyDecoderMakesIsRefusedBeforeItsScaler) {
  TClipSpec spec;
  spec.format = "avi";
  spec.video_codec = "mpeg4";
  spec.width = 64;
  spec.height = 48;
  spec.duration = 0.2;
  const std::string clip = MakeClip("small.avi", spec);
  std::string bytes;
  {
    std::ifstream in(clip, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The stream format's BITMAPINFOHEADER: size, width, height, planes and bits, compression. An
  // unknown compression tag keeps any decoder from reading the real size out of the stream.
  const size_t strf = bytes.find("strf");
  ASSERT_NE(strf, std::string::npos);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  const struct {
    uint32_t width, height;
    const char* refusal;  // "" when the set-up goes on to open the output
  } cases[] = {
      {1303839842, 664916781, "Input picture 1303839842x664916781 is larger than 66355200 pixels: it cannot be decoded"},
      {8000, 8295, "Input picture 8000x8295 is larger than 66355200 pixels: it cannot be decoded"},
      {7680, 8640, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    put32(strf + 8 + 4, c.width);
    put32(strf + 8 + 8, c.height);
    std::memcpy(&bytes[strf + 8 + 16], "QQQQ", 4);
    const std::string damaged = Out("damaged.avi");
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;

    auto e = NewEngine();
    ASSERT_TRUE(e->OpenInputFile(damaged)) << e->LastErrMsg;
    ASSERT_EQ(e->input_files[0]->streams[0]->codecpar->width, static_cast<int>(c.width));
    e->ParseOption("s", "64x48");
    e->ParseOption("vcodec", "mpeg4");
    ASSERT_EQ(e->OpenOutputFile(Out("out.mp4"), false), 1) << e->LastErrMsg;
    const std::string fatal = Run(*e);
    if (*c.refusal) EXPECT_EQ(fatal, c.refusal);
    else EXPECT_EQ(fatal.find("larger than"), std::string::npos) << fatal;
    EXPECT_FALSE(fs::exists(Out("out.mp4")));
  }
}

// The video decoder's threads: one for an input that decodes faster than the player's pictures
// are scaled and encoded, the cores' share for decoding for one whose decoding is the slow stage
// or has no estimate, when the input's "threads" option leaves the choice to the engine ("auto"
// or 0), and otherwise what it says.
TEST_F(SetupTest, TheVideoDecoderGetsThreadsWhereDecodingIsTheSlowStage) {
  TClipSpec flat;
  flat.video_codec = "libx264";
  flat.width = 640;
  flat.height = 360;
  flat.duration = 0.4;
  TClipSpec grainy = flat;
  grainy.grain = 40;
  grainy.video_options = {{"qp", "0"}};  // lossless: every grain costs its bits, as in camera footage
  TClipSpec other = flat;
  other.video_codec = "mpeg4";
  const std::string cheap = MakeClip("flat.mkv", flat), costly = MakeClip("grainy.mkv", grainy),
                    unmeasured = MakeClip("mpeg4.mkv", other);
  const int cores = CpuCount();
  // What the choice gives an input that cannot be estimated, and so counts as costly.
  const int costly_threads = ChooseDecoderThreads(TDecodeLoad{}, cores);
  if (cores > 1) EXPECT_GT(costly_threads, 1);
  const struct {
    const char* what;
    const std::string& input;
    const char* threads_option;  // the input's "threads"
    int threads;
  } cases[] = {
      {"cheap to decode", cheap, "auto", 1},
      {"costly to decode", costly, "auto", costly_threads},
      {"a codec without an estimate", unmeasured, "0", costly_threads},
      {"threads given for a cheap input", cheap, "3", 3},
      {"threads given for a costly input", costly, "1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = NewEngine();
    e->ParseOption("threads", c.threads_option);
    ASSERT_TRUE(e->OpenInputFile(c.input)) << e->LastErrMsg;
    for (const auto& [name, value] : TOptions{{"vcodec", "mpeg4"}, {"s", "720x480"}, {"r", "30"}}) e->ParseOption(name, value);
    ASSERT_EQ(e->OpenOutputFile(Out("threads.mkv"), false), 1) << e->LastErrMsg;
    e->TranscodeSetup();
    EXPECT_EQ(e->ist_table[0]->dec_ctx->thread_count, c.threads);
    e->TranscodeCleanup();
  }
}
