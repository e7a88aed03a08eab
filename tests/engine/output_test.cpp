// Creating outputs: the application's job configuration, the stream choices and encoder
// settings, join mode and the refusals.
#include <fstream>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace fs = std::filesystem;

namespace {

class OutputTest : public EngineTest {
protected:
  // Looks the stream up with at(), so a missing index throws instead of reading past the end. The
  // pointer is borrowed: the engine's smart pointer still owns the stream, so it must not be used
  // after the engine is destroyed.
  static TAVOutputStream* Stream(TCustomFFmpeg& e, int file, int index) {
    return e.output_streams_for_file[file].at(index).get();
  }
};

}  // namespace

// Runs one complete job through the named setters and ParseOption, then inspects the muxer
// context, both encoder contexts and the stream parameters. The last step destroys the engine to
// see what becomes of the file.
TEST_F(OutputTest, TheApplicationsJobGivesAnMp4WithMpeg4AndAac) {
  auto e = NewEngine();
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  // No channel or rate option is given below, so the audio encoder is expected to inherit these
  // two values from the input.
  const int inputChannels = e->audio_channels;
  const int inputRate = e->audio_sample_rate;
  // The output options in the order the encoder component applies them.
  e->SetVideoCodec("mpeg4");
  e->SetAudioCodec("aac");
  ASSERT_TRUE(e->SetDefaultOptionInt("ab", 64000));
  e->SetFrameRate("30");
  e->SetAspectRatio("1.5");
  e->ParseOption("qscale", "4");
  e->SetFrameSize("720x480");
  const std::string out = Out("job.mp4");
  // The return value is the number of output slots in use, so 1 means success here. A failure
  // gives -1 and leaves its reason in LastErrMsg.
  ASSERT_EQ(e->OpenOutputFile(out, false), 1) << e->LastErrMsg;

  AVFormatContext* oc = e->output_files[0];
  EXPECT_STREQ(oc->oformat->name, "mp4");
  ASSERT_EQ(oc->nb_streams, 2u);  // no subtitle stream: the input has none
  ASSERT_EQ(e->output_streams_for_file[0].size(), 2u);
  EXPECT_TRUE(fs::exists(out));

  AVCodecContext* v = Stream(*e, 0, 0)->enc_ctx;
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(v->codec_id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(v->width, 720);
  EXPECT_EQ(v->height, 480);
  // The time base is the inverse of the frame rate: "30" frames per second becomes 1/30.
  EXPECT_EQ(v->time_base.num, 1);
  EXPECT_EQ(v->time_base.den, 30);
  // The picture aspect is turned into a pixel aspect using the frame size: 1.5 * 480 / 720 = 1, so
  // the pixels are square.
  EXPECT_EQ(v->sample_aspect_ratio.num, 1);
  EXPECT_EQ(v->sample_aspect_ratio.den, 1);
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_QSCALE);
  // The library stores quality in lambda units, 118 to one step of qscale, so qscale 4 becomes 4 *
  // 118 = 472. The value counts only together with the QSCALE flag checked above.
  EXPECT_EQ(v->global_quality, 472);
  EXPECT_EQ(v->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_GLOBAL_HEADER);  // MP4 keeps headers globally
  EXPECT_EQ(Stream(*e, 0, 0)->stream_copy, 0);

  AVCodecContext* a = Stream(*e, 0, 1)->enc_ctx;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(a->codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(a->bit_rate, 64000);
  EXPECT_EQ(a->ch_layout.nb_channels, inputChannels);
  EXPECT_EQ(a->sample_rate, inputRate);
  const AVCodec* aac = FF.avcodec_find_encoder_by_name("aac");
  bool listed = false;
  // The rate list ends with a zero. A null list would skip the loop, leave listed false and fail
  // the test.
  for (const int* r = aac->supported_samplerates; r && *r; ++r) listed |= *r == a->sample_rate;
  EXPECT_TRUE(listed);
  // Audio timestamps count samples, so the denominator has to follow the final sample rate.
  EXPECT_EQ(a->time_base.den, a->sample_rate);
  EXPECT_EQ(a->sample_fmt, AV_SAMPLE_FMT_FLTP);

  // The encoders chosen by name are kept per output stream, in order.
  ASSERT_EQ(e->output_codecs.size(), 2u);
  EXPECT_EQ(e->output_codecs[0], FF.avcodec_find_encoder_by_name("mpeg4"));
  EXPECT_EQ(e->output_codecs[1], aac);
  // The stream parameters describe the configured encoders.
  EXPECT_EQ(oc->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(oc->streams[0]->codecpar->width, 720);

  // Destroying the engine before anything was written removes the empty file.
  e.reset();
  // The pointers oc, v and a dangle from here on; only the path string may still be used.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(OutputTest, FormatDefaultCodecsWhenNoneIsNamed) {
  auto e = NewEngine();
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  ASSERT_EQ(e->OpenOutputFile(Out("default.avi"), false), 1) << e->LastErrMsg;
  const AVOutputFormat* avi = e->output_files[0]->oformat;
  // The expected codecs are read from the muxer itself, so the test does not depend on which
  // defaults the linked library has for AVI.
  EXPECT_EQ(Stream(*e, 0, 0)->enc_ctx->codec_id, avi->video_codec);
  EXPECT_EQ(Stream(*e, 0, 1)->enc_ctx->codec_id, avi->audio_codec);
  // The format chose the codecs; none was named.
  EXPECT_EQ(e->output_codecs, (std::vector<const AVCodec*>{nullptr, nullptr}));
}

TEST_F(OutputTest, NearestListedFrameRateUnlessForced) {
  struct {
    const char* rate;
    bool force;
    AVRational time_base;
  } rows[] = {{"28", false, {1001, 30000}}, {"26", false, {1, 25}}, {"28", true, {1, 28}}, {"24000/1001", false, {1001, 24000}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.rate) + (r.force ? " forced" : ""));
    // Each row needs a fresh engine so that its output lands in slot 0 and no option carries over.
    // The previous engine is gone by then, together with its unwritten rate.mpg, so the name can
    // be used again.
    auto e = NewEngine();
    e->ParseOption("r", r.rate);
    // No input is opened, so the frame size and rate have to come from options.
    e->ParseOption("s", "352x288");
    e->ParseOption("vcodec", "mpeg1video");
    e->ParseOption("force_fps", r.force ? "1" : "0");
    ASSERT_EQ(e->OpenOutputFile(Out("rate.mpg"), false), 1) << e->LastErrMsg;
    AVCodecContext* v = Stream(*e, 0, 0)->enc_ctx;
    EXPECT_EQ(v->time_base.num, r.time_base.num);
    EXPECT_EQ(v->time_base.den, r.time_base.den);
  }
}

TEST_F(OutputTest, ClosestSampleRateWithItsWarning) {
  // The rule on a codec listing 44100 and 48000 Hz.
  AVCodec listing{};
  // The list must end with 0, which is how the library marks the end of supported_samplerates.
  const int rates[] = {44100, 48000, 0};
  listing.supported_samplerates = rates;
  struct {
    int asked, chosen;
    bool warns;
  } rows[] = {{22050, 44100, true}, {48000, 48000, false}, {46050, 44100, true}, {96000, 48000, true}};
  // The 46050 row is a tie, 1950 Hz from both 44100 and 48000, and the earlier entry wins. A
  // comparison that also accepted equal distances would pick 48000. The warning is expected only
  // when the rate really changes, so 48000 stays silent.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.asked);
    // The capture is made anew for each row, so a warning from an earlier row cannot satisfy this
    // one.
    TLogCapture log;
    auto e = NewEngine();
    // A context allocated without a codec is enough, since only sample_rate is set and read back.
    // The test owns it and frees it below, which is why the checks in between are EXPECT and do
    // not leave the loop early.
    AVCodecContext* ctx = FF.avcodec_alloc_context3(nullptr);
    ctx->sample_rate = r.asked;
    e->ChooseSampleRate(ctx, &listing);
    EXPECT_EQ(ctx->sample_rate, r.chosen);
    EXPECT_EQ(log.Has(Format("Requested sampling rate unsupported using closest supported (%d)", r.chosen)), r.warns);
    FF.avcodec_free_context(&ctx);
  }

  // And on a real encoder through an output: AC-3 has no 22050 Hz.
  TLogCapture log;
  auto e = NewEngine();
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp3_audio_only"))) << e->LastErrMsg;
  e->SetAudioSampleRate(22050);
  ASSERT_EQ(e->OpenOutputFile(Out("tone.ac3"), false), 1) << e->LastErrMsg;
  AVCodecContext* a = Stream(*e, 0, 0)->enc_ctx;
  EXPECT_EQ(a->codec_id, AV_CODEC_ID_AC3);
  // AC-3 offers 32000, 44100 and 48000 Hz, and 32000 is closest to 22050. The time base below must
  // use this replaced rate, not the one asked for.
  EXPECT_EQ(a->sample_rate, 32000);
  EXPECT_EQ(a->time_base.den, 32000);
  EXPECT_TRUE(log.Has("Requested sampling rate unsupported using closest supported (32000)"));
}

// In join mode several inputs feed one file, yet each input keeps its own slot with its own stream
// blocks. The slots share one format context, so code that releases outputs slot by slot must not
// free that context more than once.
TEST_F(OutputTest, JoinModeFillsOneSlotPerInputAndRefusesASecondJoin) {
  TClipSpec s;
  s.format = "avi";
  s.video_codec = "mpeg4";
  s.audio_codec = "mp2";
  s.width = 64;
  s.height = 48;
  s.frame_rate = AVRational{10, 1};
  s.duration = 1.0;
  const std::string a = MakeClip("a.avi", s);
  s.duration = 0.5;
  const std::string b = MakeClip("b.avi", s);

  auto e = NewEngine();
  // The first clip is opened twice on purpose: a repeated input still gets its own input entry and
  // its own output slot.
  for (const std::string& in : {a, b, a}) ASSERT_TRUE(e->OpenInputFile(in)) << e->LastErrMsg;
  ASSERT_EQ(e->OpenOutputFile(Out("joined.avi"), true), 3) << e->LastErrMsg;
  EXPECT_TRUE(e->JoinMode);
  EXPECT_EQ(e->nb_output_files, 3);
  for (int slot = 0; slot < 3; ++slot) {
    // Comparing pointers proves that the slots share the context itself rather than hold equal
    // copies.
    EXPECT_EQ(e->output_files[slot], e->output_files[0]);
    ASSERT_EQ(e->output_streams_for_file[slot].size(), 2u);
    for (int i = 0; i < 2; ++i) {
      // The file index names the slot while the stream index restarts at 0 in each slot, so three
      // slots hold six stream blocks for a file with two streams.
      EXPECT_EQ(Stream(*e, slot, i)->file_index, slot);
      EXPECT_EQ(Stream(*e, slot, i)->index, i);
    }
  }
  int64_t sum = 0;
  // The sum uses the durations the engine read from the files, since a written clip need not last
  // exactly as long as was asked.
  for (int i = 0; i < 3; ++i) sum += e->input_files[i]->duration;
  EXPECT_EQ(e->TotalOutputDuration, sum);

  EXPECT_EQ(e->OpenOutputFile(Out("second.avi"), true), -1);
  EXPECT_EQ(e->LastErrMsg, "Cannot join more than one output file.");
  // Every block of a joined output has the same streams: none can be added to one of them.
  for (const char* opt : {"newvideo", "newaudio", "newsubtitle"}) {
    // Options report failure by throwing, whereas OpenOutputFile returns -1 and fills LastErrMsg.
    // The counts below show that the refused option changed neither the file nor a slot.
    EXPECT_EQ(Raised([&] { e->ParseOption(opt, ""); }), "Streams cannot be added to a joined output") << opt;
    EXPECT_EQ(e->output_files[0]->nb_streams, 2u);
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(e->output_streams_for_file[slot].size(), 2u);
  }
  // After a join even an ordinary output is refused, not just another join.
  EXPECT_EQ(e->OpenOutputFile(Out("third.avi"), false), -1);
  EXPECT_FALSE(fs::exists(Out("second.avi")));

  // Join with a single input is an ordinary output.
  auto single = NewEngine();
  ASSERT_TRUE(single->OpenInputFile(a));
  ASSERT_EQ(single->OpenOutputFile(Out("single.avi"), true), 1);
  EXPECT_FALSE(single->JoinMode);
  // A join that would need more slots than the engine has is refused before anything is made.
  TCustomFFmpeg small(2);
  for (const std::string& in : {a, b}) ASSERT_TRUE(small.OpenInputFile(in));
  // This ordinary output takes one of the two slots. Joining two inputs would then need 1 + 2 = 3
  // slots, which is over the limit.
  ASSERT_EQ(small.OpenOutputFile(Out("first.avi"), false), 1);
  EXPECT_EQ(small.OpenOutputFile(Out("over.avi"), true), -1);
  EXPECT_EQ(small.LastErrMsg, "max output files 2 reached");
  EXPECT_FALSE(fs::exists(Out("over.avi")));
}

// Codec and language options are pending settings that a stream picks up when it is created, so
// they must be parsed before the output is opened or before "newaudio" is given.
TEST_F(OutputTest, NewStreamsGoToTheLastOutput) {
  auto e = NewEngine();
  EXPECT_EQ(Raised([&] { e->ParseOption("newaudio", ""); }), "At least one output file must be specified");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  e->ParseOption("vcodec", "mpeg4");
  e->ParseOption("acodec", "aac");
  ASSERT_EQ(e->OpenOutputFile(Out("first.mp4"), false), 1) << e->LastErrMsg;
  e->ParseOption("vcodec", "copy");
  ASSERT_EQ(e->OpenOutputFile(Out("second.mkv"), false), 2) << e->LastErrMsg;
  e->ParseOption("acodec", "mp2");
  e->ParseOption("alang", "jpn");
  e->ParseOption("newaudio", "");
  // The new stream joins the second output as its third stream, while the first output keeps its
  // two.
  ASSERT_EQ(e->output_files[1]->nb_streams, 3u);
  EXPECT_EQ(e->output_files[0]->nb_streams, 2u);
  TAVOutputStream* added = Stream(*e, 1, 2);
  EXPECT_EQ(added->file_index, 1);
  EXPECT_EQ(added->index, 2);
  EXPECT_EQ(added->enc_ctx->codec_id, AV_CODEC_ID_MP2);
  EXPECT_EQ(DictValue(added->st->metadata, "language"), "jpn");
  EXPECT_EQ(Stream(*e, 1, 0)->stream_copy, 1);
  // Two streams in each output plus the added one make five entries. A copied stream is counted
  // too, so the list stays in step with the streams.
  EXPECT_EQ(e->output_codecs.size(), 5u);
  // An unknown keyword given straight to this method is treated as a programming error, hence an
  // assertion exception and not an option message.
  EXPECT_THROW(e->AddStreamToLastOutput("newdata"), EAssertionFailed);
}

// In vglobal, bit 0 asks for global headers and bit 1 for local ones, so 3 sets both. With 0 the
// muxer decides: MP4 needs global headers and gets them, MPEG does not. With 2 the explicit local
// request wins, and MP4 gets no automatic global flag.
TEST_F(OutputTest, GlobalHeaderFlags) {
  struct {
    const char* vglobal;
    const char* file;
    bool global, local;
  } rows[] = {{"0", "g.mp4", true, false}, {"2", "l.mp4", false, true}, {"0", "g.mpg", false, false},
              {"1", "g1.mpg", true, false}, {"3", "gl.mpg", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " vglobal " + r.vglobal);
    auto e = NewEngine();
    e->ParseOption("vglobal", r.vglobal);
    e->ParseOption("r", "25");
    e->ParseOption("s", "352x288");
    e->ParseOption("vcodec", "mpeg2video");
    ASSERT_EQ(e->OpenOutputFile(Out(r.file), false), 1) << e->LastErrMsg;
    AVCodecContext* v = Stream(*e, 0, 0)->enc_ctx;
    // The flags are checked on the engine's video option template as well as on the stream's
    // encoder context, because both have to agree.
    AVCodecContext* tmpl = e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO];
    EXPECT_EQ((v->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0, r.global);
    EXPECT_EQ((tmpl->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0, r.global);
    EXPECT_EQ((v->flags2 & AV_CODEC_FLAG2_LOCAL_HEADER) != 0, r.local);
    EXPECT_EQ((tmpl->flags2 & AV_CODEC_FLAG2_LOCAL_HEADER) != 0, r.local);
  }
}

// Sets many options at once without an input, then checks how each one is converted into the units
// and flags that the encoder context expects.
TEST_F(OutputTest, EncoderSettingsFromTheOptionState) {
  auto e = NewEngine();
  e->ParseOption("r", "25");
  e->ParseOption("s", "320x240");
  e->ParseOption("aspect", "16:9");
  e->ParseOption("vcodec", "mpeg4");
  e->ParseOption("intra", "1");
  e->ParseOption("sameq", "1");
  e->ParseOption("dc", "10");
  e->ParseOption("psnr", "1");
  e->ParseOption("pass", "1");
  e->ParseOption("g", "40");
  e->ParseOption("bufsize", "800000");
  e->ParseOption("rc_override", "0,10,4/20,30,-50");
  // The lambda is called on the spot and builds the 64 comma-separated values 16 to 79, so a
  // value's position can be told from the value itself.
  e->ParseOption("intra_matrix", [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += (i ? "," : "") + std::to_string(16 + i);
    return s;
  }());
  e->ParseOption("force_key_frames", "1,2.5,00:00:03");
  e->ParseOption("vtag", "XVID");
  ASSERT_EQ(e->OpenOutputFile(Out("settings.avi"), false), 1) << e->LastErrMsg;
  TAVOutputStream* ost = Stream(*e, 0, 0);
  AVCodecContext* v = ost->enc_ctx;
  EXPECT_EQ(v->gop_size, 0);  // intra only wins over the recorded "g"
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(v->global_quality, 0);  // same quality without a quantiser
  // The context counts precision from 8 bits, so "dc" 10 is stored as 10 - 8 = 2.
  EXPECT_EQ(v->intra_dc_precision, 2);
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_PSNR);
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_PASS1);
  EXPECT_EQ(v->rc_buffer_size, 800000);
  // The buffer starts three quarters full: 800000 * 3 / 4 = 600000.
  EXPECT_EQ(v->rc_initial_buffer_occupancy, 600000);
  EXPECT_EQ(v->codec_tag, MKTAG('X', 'V', 'I', 'D'));
  // 16:9 at 320x240 needs pixels 4/3 as wide as high.
  EXPECT_EQ(v->sample_aspect_ratio.num, 4);
  EXPECT_EQ(v->sample_aspect_ratio.den, 3);
  // The pixel aspect is set on the stream as well as on the encoder, so the muxer sees the same
  // shape.
  EXPECT_EQ(ost->st->sample_aspect_ratio.num, 4);
  ASSERT_EQ(v->rc_override_count, 2);
  EXPECT_EQ(v->rc_override[0].start_frame, 0);
  EXPECT_EQ(v->rc_override[0].end_frame, 10);
  // The sign of the third number selects its meaning. A positive 4 is a fixed quantiser with a
  // neutral factor of 1.0. A negative -50 leaves qscale at 0 and becomes a factor of 50 / 100 =
  // 0.5.
  EXPECT_EQ(v->rc_override[0].qscale, 4);
  EXPECT_FLOAT_EQ(v->rc_override[0].quality_factor, 1.0f);
  EXPECT_EQ(v->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(v->rc_override[1].quality_factor, 0.5f);
  ASSERT_NE(v->intra_matrix, nullptr);
  // The library frees this matrix with the context, so pointing at the engine's vector would
  // release memory that the vector owns.
  EXPECT_NE(v->intra_matrix, e->intra_matrix.data());  // the context's own copy
  EXPECT_EQ(v->intra_matrix[63], 79);
  EXPECT_EQ(ost->forced_kf_count, 3);
  // Times become frame numbers in the 1/25 time base: 1 s is 25, 2.5 s is 62.5 and rounds up to
  // 63, and 00:00:03 is 75. Plain seconds and clock notation may be mixed in one list.
  EXPECT_EQ(ost->forced_kf_pts, (std::vector<int64_t>{25, 63, 75}));
  EXPECT_EQ(ost->forced_kf_index, 0);
}

TEST_F(OutputTest, StreamCopyTakesTheAspectAndTheAudioSettings) {
  auto e = NewEngine();
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  e->ParseOption("vcodec", "copy");
  e->ParseOption("acodec", "copy");
  e->ParseOption("aspect", "16:9");
  ASSERT_EQ(e->OpenOutputFile(Out("copy.mkv"), false), 1) << e->LastErrMsg;
  TAVOutputStream* v = Stream(*e, 0, 0);
  TAVOutputStream* a = Stream(*e, 0, 1);
  EXPECT_EQ(v->stream_copy, 1);
  EXPECT_EQ(v->enc_ctx->codec_type, AVMEDIA_TYPE_VIDEO);
  // A copied stream still has a context to describe it, but no encoder is attached, so code using
  // enc_ctx must not assume that codec is set.
  EXPECT_EQ(v->enc_ctx->codec, nullptr);
  EXPECT_EQ(v->enc_ctx->sample_aspect_ratio.num, 4);  // 16:9 at 320x240
  EXPECT_EQ(v->enc_ctx->sample_aspect_ratio.den, 3);
  EXPECT_EQ(a->stream_copy, 1);
  EXPECT_EQ(a->enc_ctx->sample_rate, 44100);
  EXPECT_EQ(a->enc_ctx->ch_layout.nb_channels, 2);
  // The copy flags are used up by the streams just made. If they stayed set, the next output would
  // be copied without being asked to.
  EXPECT_EQ(e->video_stream_copy, 0);
  EXPECT_EQ(e->audio_stream_copy, 0);
  // Copied streams are recorded as null entries, the same as streams whose codec was not named.
  EXPECT_EQ(e->output_codecs, (std::vector<const AVCodec*>{nullptr, nullptr}));
}

// A failed open must undo all of its work. The acodec row tests this hardest, because the video
// stream has already been built when the audio encoder is refused. Stream failures carry a prefix
// naming the kind of stream, while format failures do not.
TEST_F(OutputTest, StreamCreationFailuresAreReportedAndLeaveNoFile) {
  struct {
    std::string option, value, file, message;
  } rows[] = {
      {"vcodec", "no_such_encoder", "a.mp4", "new_video_stream fail: Unknown encoder 'no_such_encoder'"},
      {"vcodec", "aac", "b.mp4", "new_video_stream fail: Invalid encoder type 'aac'"},
      {"acodec", "mpeg4", "c.mp4", "new_audio_stream fail: Invalid encoder type 'mpeg4'"},
      {"rc_override", "0,10", "d.mp4", "new_video_stream fail: error parsing rc_override"},
      {"force_key_frames", "1,x", "e.mp4",
       "new_video_stream fail: Invalid duration for force_key_frames: x"},
      {"f", "no_such_muxer", "f.mp4", "Requested output format 'no_such_muxer' is not a suitable output format"},
      {"f", "", "g.unknown_extension", "Unable to find a suitable output format for '" + Out("g.unknown_extension") + "'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option + "=" + r.value);
    auto e = NewEngine();
    ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
    e->ParseOption(r.option, r.value);
    // Both languages are set so that the checks below can tell whether a refused encoder also
    // clears the language waiting for its stream.
    e->ParseOption("vlang", "eng");
    e->ParseOption("alang", "deu");
    EXPECT_EQ(e->OpenOutputFile(Out(r.file), false), -1);
    EXPECT_EQ(e->LastErrMsg, r.message);
    // A stream whose encoder is refused leaves none of its kind's settings for the next one.
    const std::string& language = r.option == "acodec" ? e->audio_language : e->video_language;
    // The language is checked only for the rows in which the encoder itself is refused; the other
    // rows promise nothing about it.
    if (r.option == "vcodec" || r.option == "acodec") {
      EXPECT_EQ(language, "");
    }
    EXPECT_EQ(e->nb_output_files, 0);
    // The slot has to be null again, along with the count of 0, so that a later open can use it
    // from the start.
    EXPECT_EQ(e->output_files[0], nullptr);
    EXPECT_TRUE(e->output_streams_for_file[0].empty());
    EXPECT_TRUE(e->output_codecs.empty());
    EXPECT_EQ(e->video_codec_name, "");
  }
  EXPECT_TRUE(FilesInDir().empty()) << testing::PrintToString(FilesInDir());
}

// Tries a missing folder, a path beneath a regular file and a place under /proc. Only the first
// has a fixed error code; the others depend on the system, so just the path prefix of the message
// is checked.
TEST_F(OutputTest, UnwritablePlacesFailWithTheLibraryReason) {
  const std::string plainFile = Out("plain.txt");
  // The temporary stream closes at the end of this statement, so the file is complete before an
  // engine tries to use it as a folder.
  std::ofstream(plainFile) << "x";
  struct {
    std::string path;
    int code;  // 0: whatever the system says
  } rows[] = {{Out("no_such_folder/out.mp4"), AVERROR(ENOENT)}, {plainFile + "/out.mp4", 0}, {"/proc/qarv-out.mp4", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto e = NewEngine();
    ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
    EXPECT_EQ(e->OpenOutputFile(r.path, false), -1);
    if (r.code) {
      EXPECT_EQ(e->LastErrMsg, ErrorText(r.path, r.code));
    }
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(e->LastErrMsg.rfind(r.path + ": ", 0), 0u) << e->LastErrMsg;
    EXPECT_EQ(e->nb_output_files, 0);
    EXPECT_EQ(e->output_files[0], nullptr);
    // A path below a regular file counts as not found, so this returns false and does not throw.
    EXPECT_FALSE(fs::exists(r.path));
  }
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"plain.txt"});
}

TEST_F(OutputTest, ServerFeedsAndNumberedNames) {
  auto e = NewEngine();
  // The first feed is recognised without a format option; the second has no extension and needs
  // "f" to name the format. Both are refused, and the same engine remains usable for the next
  // attempt.
  EXPECT_EQ(e->OpenOutputFile("http://localhost:8090/feed1.ffm", false), -1);
  EXPECT_EQ(e->LastErrMsg, "http://localhost:8090/feed1.ffm: streaming server feeds are not supported");
  e->ParseOption("f", "ffm");
  EXPECT_EQ(e->OpenOutputFile("http://localhost:8090/feed", false), -1);
  EXPECT_EQ(e->LastErrMsg, "http://localhost:8090/feed: streaming server feeds are not supported");

  // A chunked output needs a number pattern in its name.
  e->ParseOption("f", "webm_chunk");
  const std::string name = Out("chunk.webm");
  EXPECT_EQ(e->OpenOutputFile(name, false), -1);
  // The library reports a missing number pattern as EDOM, and the engine passes that reason on
  // after the file name.
  EXPECT_EQ(e->LastErrMsg, ErrorText(name, AVERROR(EDOM)));
  EXPECT_TRUE(FilesInDir().empty());
}

// The target option alone supplies the muxer, codecs, frame size and rates, since neither an input
// nor a separate codec option is given. The other options show which settings can be added on top.
TEST_F(OutputTest, MuxerSettingsReachTheOutput) {
  auto e = NewEngine();
  e->ParseOption("target", "pal-vcd");
  e->ParseOption("muxdelay", "0.3");
  e->ParseOption("metadata", "title=Disc");
  e->ParseOption("timestamp", "2010-01-01T00:00:00Z");
  ASSERT_EQ(e->OpenOutputFile(Out("disc.mpg"), false), 1) << e->LastErrMsg;
  AVFormatContext* oc = e->output_files[0];
  // The target's muxer wins over the general MPEG one that the .mpg extension would suggest.
  EXPECT_STREQ(oc->oformat->name, "vcd");
  // Delays are given in seconds and stored in microseconds: 0.3 becomes 300000, and the preload of
  // 440000 below is 0.44 s.
  EXPECT_EQ(oc->max_delay, 300000);
  EXPECT_EQ(oc->packet_size, 2324u);
  EXPECT_EQ(OptInt(oc->priv_data, "muxrate"), 1411200);
  EXPECT_EQ(OptInt(oc->priv_data, "preload"), 440000);
  EXPECT_EQ(DictValue(oc->metadata, "title"), "Disc");
  EXPECT_EQ(DictValue(oc->metadata, "creation_time"), "2010-01-01T00:00:00.000000Z");
  ASSERT_EQ(oc->nb_streams, 2u);
  AVCodecContext* v = Stream(*e, 0, 0)->enc_ctx;
  EXPECT_EQ(v->codec_id, AV_CODEC_ID_MPEG1VIDEO);
  EXPECT_EQ(v->width, 352);
  EXPECT_EQ(v->height, 288);
  EXPECT_EQ(v->gop_size, 15);
  EXPECT_EQ(v->bit_rate, 1150000);
  // Equal minimum, maximum and average rates ask the encoder for a constant bit rate.
  EXPECT_EQ(v->rc_max_rate, 1150000);
  EXPECT_EQ(v->rc_min_rate, 1150000);
  EXPECT_EQ(v->rc_buffer_size, 327680);
  AVCodecContext* a = Stream(*e, 0, 1)->enc_ctx;
  EXPECT_EQ(a->codec_id, AV_CODEC_ID_MP2);
  EXPECT_EQ(a->bit_rate, 224000);
  EXPECT_EQ(a->sample_rate, 44100);

  // GIF's loop setting.
  auto g = NewEngine();
  g->ParseOption("loop_output", "3");
  g->ParseOption("s", "64x48");
  g->ParseOption("r", "10");
  ASSERT_EQ(g->OpenOutputFile(Out("anim.gif"), false), 1) << g->LastErrMsg;
  EXPECT_EQ(OptInt(g->output_files[0]->priv_data, "loop"), 3);
}

// Both choosers follow one rule: keep a format the codec lists, otherwise take the first listed
// one, not the most similar. Without a codec or a list, the request stands. MJPEG is the
// exception, because relaxed strictness also admits the two ordinary YUV formats.
TEST_F(OutputTest, PixelAndSampleFormatChoice) {
  const AVPixelFormat pixFmts[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_NONE};
  AVCodec listing{};
  listing.pix_fmts = pixFmts;
  AVCodec unlisted{};
  struct {
    const char* name;
    const AVCodec* codec;
    AVCodecID context_codec;
    int strict;
    AVPixelFormat asked, chosen;
  } rows[] = {
      {"not listed: the first listed", &listing, AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUVJ420P},
      {"none asked: the first listed", &listing, AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_NONE, AV_PIX_FMT_YUVJ420P},
      {"listed: kept", &listing, AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ422P},
      {"MJPEG, unofficial allowed: 4:2:0 kept", &listing, AV_CODEC_ID_MJPEG, -1, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P},
      {"MJPEG, unofficial allowed: 4:2:2 kept", &listing, AV_CODEC_ID_MJPEG, -1, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P},
      {"MJPEG, unofficial allowed: RGB replaced", &listing, AV_CODEC_ID_MJPEG, -1, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUVJ420P},
      {"MJPEG, normal strictness: replaced", &listing, AV_CODEC_ID_MJPEG, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P},
      {"codec without a list", &unlisted, AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24},
      {"no codec", nullptr, AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24},
  };
  // One context serves all the rows, which is sound because each row sets all three fields that
  // the choice depends on.
  AVCodecContext* ctx = FF.avcodec_alloc_context3(nullptr);
  for (const auto& r : rows) {
    // The MJPEG exception is decided by the context's codec id, as the listing codec here has no
    // id of its own.
    ctx->codec_id = r.context_codec;
    ctx->strict_std_compliance = r.strict;
    ctx->pix_fmt = r.asked;
    TCustomFFmpeg::ChoosePixelFormat(ctx, r.codec);
    EXPECT_EQ(ctx->pix_fmt, r.chosen) << r.name;
  }

  const AVSampleFormat sampleFmts[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_NONE};
  listing.sample_fmts = sampleFmts;
  // U8 is not listed and falls back to S16, the first entry. An unset format does the same, while
  // FLTP is kept although it comes second.
  for (auto [asked, chosen] : {std::pair{AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLTP}, std::pair{AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_S16},
                               std::pair{AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S16}}) {
    ctx->sample_fmt = asked;
    TCustomFFmpeg::ChooseSampleFormat(ctx, &listing);
    EXPECT_EQ(ctx->sample_fmt, chosen) << asked;
  }
  ctx->sample_fmt = AV_SAMPLE_FMT_U8;
  TCustomFFmpeg::ChooseSampleFormat(ctx, &unlisted);
  EXPECT_EQ(ctx->sample_fmt, AV_SAMPLE_FMT_U8);
  FF.avcodec_free_context(&ctx);
}

TEST_F(OutputTest, SubtitleStreams) {
  auto e = NewEngine();
  // With video and audio switched off, the subtitle stream is the only one and therefore has index
  // 0.
  e->ParseOption("vn", "1");
  e->ParseOption("an", "1");
  e->ParseOption("slang", "fra");
  // Without a name the format's default subtitle codec is not taken.
  ASSERT_EQ(e->OpenOutputFile(Out("subs.mkv"), false), 1) << e->LastErrMsg;
  ASSERT_EQ(e->output_files[0]->nb_streams, 1u);
  TAVOutputStream* s = Stream(*e, 0, 0);
  EXPECT_EQ(s->enc_ctx->codec_type, AVMEDIA_TYPE_SUBTITLE);
  EXPECT_EQ(s->enc_ctx->codec_id, AV_CODEC_ID_NONE);
  EXPECT_EQ(DictValue(s->st->metadata, "language"), "fra");
  // The language belongs to the stream just made and is cleared, so the next subtitle stream does
  // not inherit it.
  EXPECT_EQ(e->subtitle_language, "");
  EXPECT_FALSE(e->subtitle_disable);

  e->ParseOption("scodec", "ass");
  e->ParseOption("stag", "abcd");
  e->ParseOption("newsubtitle", "");
  s = Stream(*e, 0, 1);
  EXPECT_EQ(s->enc_ctx->codec_id, AV_CODEC_ID_ASS);
  // The four letters are packed into one integer with the first letter in the lowest byte.
  EXPECT_EQ(s->enc_ctx->codec_tag, MKTAG('a', 'b', 'c', 'd'));
  EXPECT_EQ(e->output_codecs.back(), FF.avcodec_find_encoder_by_name("ass"));
  EXPECT_EQ(e->subtitle_codec_name, "");

  e->ParseOption("scodec", "copy");
  e->ParseOption("newsubtitle", "");
  EXPECT_EQ(Stream(*e, 0, 2)->stream_copy, 1);
  EXPECT_EQ(e->subtitle_stream_copy, 0);

  e->ParseOption("scodec", "mpeg4");
  // Here the error comes straight from the option, so it lacks the "new_subtitle_stream fail" kind
  // of prefix that OpenOutputFile adds. The codec name is cleared even so, and a later stream does
  // not fail on it again.
  EXPECT_EQ(Raised([&] { e->ParseOption("newsubtitle", ""); }), "Invalid encoder type 'mpeg4'");
  EXPECT_EQ(e->subtitle_codec_name, "");
}

TEST_F(OutputTest, VideoWithoutAnyRateGetsTwentyFivePerSecond) {
  auto e = NewEngine();  // frame rate 25/0: no input and no "r" option
  e->ParseOption("vcodec", "mpeg4");
  ASSERT_EQ(e->OpenOutputFile(Out("norate.avi"), false), 1) << e->LastErrMsg;
  // Simply inverting 25/0 would give a time base of 0/25, in which no frame could advance, so the
  // engine falls back to 1/25.
  EXPECT_EQ(Stream(*e, 0, 0)->enc_ctx->time_base.num, 1);
  EXPECT_EQ(Stream(*e, 0, 0)->enc_ctx->time_base.den, 25);
}

TEST_F(OutputTest, AnEngineWhoseConversionStateWasFreedRefusesNewStreams) {
  // Switching one kind of stream off decides which is tried first: without video the audio stream
  // fails, and without audio the video stream does.
  const struct {
    const char* option;
    const char* failure;
  } rows[] = {{"vn", "new_audio_stream fail: "}, {"an", "new_video_stream fail: "}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option);
    auto e = NewEngine();
    // The option has to be parsed before the state is released, because it is part of that state.
    e->ParseOption(r.option, "");
    e->FreeConversionState();  // what the end of a conversion does
    EXPECT_EQ(e->OpenOutputFile(Out("after.mp4"), false), -1);
    EXPECT_EQ(e->LastErrMsg,
              std::string(r.failure) + "The option state was released when the conversion ended.");
    EXPECT_EQ(e->nb_output_files, 0);
  }
  auto e = NewEngine();
  e->FreeConversionState();
  // Called directly, the method throws instead of returning -1. The refusal has to come before the
  // null output context is used.
  EXPECT_THROW(e->NewSubtitleStream(nullptr, 0), FFmpegException);
  EXPECT_TRUE(FilesInDir().empty()) << testing::PrintToString(FilesInDir());
}

// Rate-control overrides are "start,end,q" entries of whole numbers that fit an int; a number
// beyond that was read as whatever sscanf made of it, and the lowest q negated out of range.
TEST_F(OutputTest, RateControlOverridesReadEachNumberInFull) {
  const struct {
    const char* text;
    bool taken;
    float quality_factor;  // of the last entry
  } cases[] = {
      {"0,10,-2147483648", true, 21474836.48f},
      {"0,2147483647,31", true, 1.0f},
      {"0,2147483648,4", false, 0},
      {"0,10,99999999999", false, 0},
      {"0,10", false, 0},
      {"0,,4", false, 0},
      {"0,10,4/", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = NewEngine();
    e->ParseOption("vcodec", "mpeg4");
    e->ParseOption("s", "64x48");
    e->ParseOption("rc_override", c.text);
    const int opened = e->OpenOutputFile(Out("rc.avi"), false);
    if (!c.taken) {
      EXPECT_NE(opened, 1);
      EXPECT_EQ(e->LastErrMsg, "new_video_stream fail: error parsing rc_override");
      // A refused override leaves no stream to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_EQ(opened, 1) << e->LastErrMsg;
    AVCodecContext* v = Stream(*e, 0, 0)->enc_ctx;
    ASSERT_EQ(v->rc_override_count, 1);
    // At this size neighbouring floats are 2 apart, so 21474836.48 cannot be held exactly and the
    // comparison has to allow for rounding.
    EXPECT_FLOAT_EQ(v->rc_override[0].quality_factor, c.quality_factor);
  }
}
