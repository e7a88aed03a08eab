// The option state: creation limits, defaults, the templates and the generic option store, the
// reset rules and the hook settings.
#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "decoder/ff_decoder.h"
#include "engine/grow_array.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::testing_support;

namespace {
class OptionStateTest : public EngineTest {};
}  // namespace

// Both ends of the range are legal, so 1 and 512 construct while 0, -1 and 513 throw from the
// constructor itself. The per-file tables get their full MaxFiles length at construction, before a
// file is opened; the count of files in use is kept apart from them.
TEST_F(OptionStateTest, MaxFilesMustBe1To512) {
  for (int bad : {0, -1, 513}) EXPECT_THROW(TCustomFFmpeg{bad}, EAssertionFailed) << bad;
  for (int good : {1, 512}) {
    TCustomFFmpeg e(good);
    EXPECT_EQ(e.MaxFiles, good);
    EXPECT_EQ(e.input_files.size(), static_cast<size_t>(good));
    EXPECT_EQ(e.output_files.size(), static_cast<size_t>(good));
    EXPECT_EQ(e.output_streams_for_file.size(), static_cast<size_t>(good));
    EXPECT_EQ(e.input_files_ts_offset.size(), static_cast<size_t>(good));
  }
}

TEST_F(OptionStateTest, NewEngineDefaults) {
  auto e = NewEngine();
  // 25 over 0 is not a usable fraction: the denominator stays zero until a rate is set, so code
  // that reads frame_rate must check it before dividing.
  EXPECT_EQ(e->frame_rate.num, 25);
  EXPECT_EQ(e->frame_rate.den, 0);
  EXPECT_EQ(e->audio_channels, 2);
  EXPECT_EQ(e->audio_sample_rate, 44100);
  EXPECT_FLOAT_EQ(e->audio_qscale, -99999.0f);
  // -1 is libavutil's "none" value for pixel and sample formats. Zero would not do as "not set",
  // because it is a real format in both enumerations.
  EXPECT_EQ(e->frame_pix_fmt, -1);
  EXPECT_EQ(e->audio_sample_fmt, -1);
  EXPECT_EQ(e->top_field_first, -1);
  EXPECT_EQ(e->intra_dc_precision, 8);
  EXPECT_EQ(e->audio_volume, 256);
  EXPECT_EQ(e->max_frames, (std::array<int, 4>{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}));
  EXPECT_EQ(e->recording_time, INT64_MAX);
  EXPECT_FLOAT_EQ(e->mux_preload, 0.5f);
  EXPECT_FLOAT_EQ(e->mux_max_delay, 0.7f);
  EXPECT_EQ(e->loop_output, -1);
  EXPECT_EQ(e->video_sync_method, -1);
  EXPECT_FLOAT_EQ(e->audio_drift_threshold, 0.1f);
  EXPECT_FLOAT_EQ(e->dts_delta_threshold, 10.0f);
  EXPECT_EQ(e->verbose, 1);
  EXPECT_EQ(e->thread_count, 1);
  EXPECT_EQ(e->sws_flags, static_cast<unsigned>(SWS_BICUBIC));
  EXPECT_EQ(e->metadata_streams_autocopy, 1);
  EXPECT_EQ(e->metadata_chapters_autocopy, 1);
  // Nothing here sets srcw; 16 is libswscale's own default, which shows that the context came from
  // the library with its defaults applied.
  EXPECT_EQ(e->TotalOutputDuration, -1);
  EXPECT_EQ(e->ReportInterval, 500000);
  EXPECT_EQ(e->PreviewInterval, 100000);
  EXPECT_EQ(e->VideoHookBitsPixel, 24);
  EXPECT_TRUE(e->PostHooks.Empty());
  EXPECT_EQ(e->nb_input_files, 0);
  EXPECT_EQ(e->nb_output_files, 0);
}

TEST_F(OptionStateTest, TemplatesAreRealLibraryContexts) {
  auto e = NewEngine();
  for (int type = 0; type < AVMEDIA_TYPE_NB; ++type) {
    ASSERT_NE(e->Options.avcodec_opts[type], nullptr) << type;
    EXPECT_EQ(e->Options.avcodec_opts[type]->codec_type, type);
    EXPECT_STREQ(e->Options.avcodec_opts[type]->av_class->class_name, "AVCodecContext");
  }
  ASSERT_NE(e->Options.avformat_opts, nullptr);
  EXPECT_STREQ(e->Options.avformat_opts->av_class->class_name, "AVFormatContext");
  ASSERT_NE(e->Options.sws_opts, nullptr);
  EXPECT_EQ(OptInt(e->Options.sws_opts, "sws_flags"), SWS_BICUBIC);
  EXPECT_EQ(OptInt(e->Options.sws_opts, "srcw"), 16);
  ASSERT_NE(e->Options.swr_opts, nullptr);
  // The resampler context is opaque, so its class is read through the AVOptions convention that
  // the first member of such a struct points to its AVClass.
  EXPECT_STREQ((*reinterpret_cast<const AVClass* const*>(e->Options.swr_opts))->class_name, "SWResampler");

  EXPECT_TRUE(e->SetDefaultOption("g", "30"));
  // A second initialisation starts over instead of adding to the first: the 30 just stored for "g"
  // falls back to the library's 12, the list of recorded names is emptied, and the scaler flags
  // come from the argument.
  e->InitOptionTemplates(SWS_BILINEAR);
  EXPECT_EQ(e->Options.opt_name_count, 0);
  EXPECT_EQ(OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "g"), 12);
  EXPECT_EQ(OptInt(e->Options.sws_opts, "sws_flags"), SWS_BILINEAR);
  e->FreeOptionTemplates();
  EXPECT_EQ(e->Options.avformat_opts, nullptr);
  // With the templates freed, the setter has to report failure and not reach through the null
  // pointers.
  EXPECT_FALSE(e->SetDefaultOption("g", "30"));
}

TEST_F(OptionStateTest, WithoutLoadedLibrariesEverythingStaysZero) {
  FFLoader().Unload(AllLibraries);
  {
    // The engine is built and destroyed inside this block, while the libraries are still unloaded,
    // so both its constructor and its destructor have to manage without them.
    TCustomFFmpeg e(20);
    EXPECT_EQ(e.audio_sample_rate, 0);
    EXPECT_EQ(e.audio_channels, 0);
    EXPECT_EQ(e.frame_rate.num, 0);
    EXPECT_EQ(e.verbose, 0);
    EXPECT_EQ(e.Options.avcodec_opts[0], nullptr);
    EXPECT_EQ(e.Options.avformat_opts, nullptr);
    // Each entry point fails in its own way without the libraries: opening an input returns false,
    // opening an output returns -1, and parsing an option throws. Callers have to handle all
    // three.
    EXPECT_FALSE(e.OpenInputFile("x.mp4"));
    EXPECT_EQ(e.OpenOutputFile("x.mp4", false), -1);
    EXPECT_THROW(e.ParseOption("qscale", "4"), FFmpegException);
  }
  // The unload holds for the whole process, so the libraries are loaded again for the tests that
  // run after this one.
  ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg();
}

// A decoder and an engine that hold files, codecs and scalers when the libraries are unloaded can
// still be destroyed: what releases them stays bound. In a process of its own, as the unload
// is for the whole process.
TEST_F(OptionStateTest, ObjectsMadeBeforeAnUnloadAreDestroyedAfterIt) {
  const std::string clip = fixtures::FixturePath("mp4_h264_aac");
  const std::string out = Out("unload.mp4");
  // The exit code tells where a failure happened: 2 means the decoder's preparation, 3 the opening
  // of the engine's files. A crash during destruction gives no exit code 0 either, so it fails the
  // test too.
  auto child = [&] {
    auto decoder = std::make_unique<TFFDecoder>();
    TBitmap bitmap;
    if (!decoder->LoadFile(clip) || !decoder->Decode() || !decoder->CopyToBitmap(bitmap) || !decoder->DecodeAudio())
      std::exit(2);
    auto engine = std::make_unique<TCustomFFmpeg>(20);
    if (!engine->OpenInputFile(clip) || engine->OpenOutputFile(out, false) < 1) std::exit(3);
    engine->TranscodeSetup();  // codecs open, scaler made
    FFLoader().Unload(AllLibraries);
    // The resets are explicit because std::exit does not destroy automatic objects. Without them
    // the child would leave with 0 and the destructors would never have run after the unload.
    decoder.reset();
    engine.reset();
    std::exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(OptionStateTest, GenericSetterOrder) {
  auto e = NewEngine();
  AVCodecContext* const* t = e->Options.avcodec_opts;

  // A blank name and an unknown one are both refused, and neither may leave an entry in the list
  // of recorded names.
  EXPECT_FALSE(e->SetDefaultOption("  ", "1"));
  EXPECT_FALSE(e->SetDefaultOption("no_such_option", "1"));
  EXPECT_EQ(e->Options.opt_name_count, 0);

  // A video option reaches the templates whose flag mask it matches: video, data, attachment.
  EXPECT_TRUE(e->SetDefaultOption("g", "33"));
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_VIDEO], "g"), 33);
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_DATA], "g"), 33);
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_ATTACHMENT], "g"), 33);
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_AUDIO], "g"), 12);
  // An audio option only reaches the audio template (and the unmasked ones).
  EXPECT_TRUE(e->SetDefaultOption("ar", "22050"));
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_AUDIO], "ar"), 22050);
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_VIDEO], "ar"), 0);
  // Container and scaler settings.
  EXPECT_TRUE(e->SetDefaultOption("packetsize", "2324"));
  EXPECT_EQ(OptInt(e->Options.avformat_opts, "packetsize"), 2324);
  EXPECT_TRUE(e->SetDefaultOption("sws_flags", "lanczos"));
  EXPECT_EQ(OptInt(e->Options.sws_opts, "sws_flags"), SWS_LANCZOS);
  // Resampler settings (a downmix's centre level), before the per-letter fallback.
  EXPECT_TRUE(e->SetDefaultOption("clev", "0.25"));
  // The option is a floating-point number, and reading it back as text prints six decimals, hence
  // "0.250000" for the "0.25" that was set.
  EXPECT_EQ(OptText(e->Options.swr_opts, "clev"), "0.250000");
  // The per-letter fallback: "vb" is the video template's "b".
  EXPECT_TRUE(e->SetDefaultOption("vb", "777000"));
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_VIDEO], "b"), 777000);
  // Private options of codecs and of muxers are recorded with their values.
  EXPECT_TRUE(e->SetDefaultOption("preset", "ultrafast"));
  EXPECT_TRUE(e->SetDefaultOption("muxrate", "10080000"));

  // Names are recorded in the order of the successful calls, under the name that was finally
  // matched: "vb" appears as "b".
  const std::vector<std::string> names = {"g", "ar", "packetsize", "sws_flags", "clev", "b", "preset", "muxrate"};
  EXPECT_EQ(e->Options.opt_names, names);
  EXPECT_EQ(e->Options.opt_name_count, 8);
  ASSERT_EQ(e->Options.opt_values.size(), 8u);
  // The first six options already have their values in a template, so only the name is recorded.
  // "preset" and "muxrate" are private options that no template has a field for, so their text
  // must be kept until a matching context exists.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(e->Options.opt_values[i].has_value()) << names[i];
  EXPECT_EQ(e->Options.opt_values[6], "ultrafast");
  EXPECT_EQ(e->Options.opt_values[7], "10080000");

  // A refused value stops at the first template and records nothing.
  TLogCapture log;
  EXPECT_FALSE(e->SetDefaultOption("flags", "+no_such_flag"));
  EXPECT_EQ(e->Options.opt_name_count, 8);
  EXPECT_TRUE(log.Has("Invalid value \"+no_such_flag\" for option \"flags\""));
  EXPECT_TRUE(e->SetDefaultOptionInt("keyint_min", 5));
  EXPECT_EQ(OptInt(t[AVMEDIA_TYPE_VIDEO], "keyint_min"), 5);
}

TEST_F(OptionStateTest, DebugSettingRaisesTheLogLevel) {
  TLogCapture log;
  // The level starts at llInfo so that the rise to llDebug can only come from setting the option.
  DefaultLogger()->SetLogLevel(llInfo);
  auto e = NewEngine();
  EXPECT_TRUE(e->SetDefaultOption("debug", "pict"));
  EXPECT_EQ(DefaultLogger()->LogLevel(), llDebug);
}

TEST_F(OptionStateTest, ContextOptionsHonourTheFlagMask) {
  auto e = NewEngine();
  ASSERT_TRUE(e->SetDefaultOption("g", "33"));
  ASSERT_TRUE(e->SetDefaultOption("ab", "96000"));
  ASSERT_TRUE(e->SetDefaultOption("preset", "ultrafast"));
  const AVCodec* x264 = FF.avcodec_find_encoder_by_name("libx264");

  // A negative gop or bitrate means that the context must keep the value it was allocated with; -1
  // and -2 are treated alike. An empty preset says the same for the private option.
  struct {
    AVMediaType tmpl;
    int flags;
    const AVCodec* codec;
    int64_t gop;
    int64_t bitrate;
    std::string preset;
  } rows[] = {
      // Video encoding parameters from the video template reach a video encoder, with the
      // codec's private options.
      {AVMEDIA_TYPE_VIDEO, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM, x264, 33, -2, "ultrafast"},
      // "g" is no audio parameter; "ab" is.
      {AVMEDIA_TYPE_DATA, AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM, nullptr, -1, 96000, ""},
      // No codec given: private values stay out.
      {AVMEDIA_TYPE_VIDEO, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM, nullptr, 33, -2, ""},
  };
  for (const auto& r : rows) {
    AVCodecContext* ctx = FF.avcodec_alloc_context3(r.codec ? r.codec : nullptr);
    // The starting values are read from each new context and not written as constants, because
    // avcodec_alloc_context3 applies the defaults of the given codec, which can differ from the
    // general ones.
    const int64_t gopBefore = ctx->gop_size;
    const int64_t rateBefore = ctx->bit_rate;
    const std::string presetBefore = r.codec ? OptText(ctx->priv_data, "preset") : "";
    // The mask does the filtering, not the template's type: the data template holds "g" as 33 as
    // well as "ab" as 96000, yet under the audio mask only the bit rate is copied.
    e->SetContextOptions(ctx, e->Options.avcodec_opts[r.tmpl], r.flags, r.codec);
    EXPECT_EQ(ctx->gop_size, r.gop >= 0 ? r.gop : gopBefore);
    EXPECT_EQ(ctx->bit_rate, r.bitrate >= 0 ? r.bitrate : rateBefore);
    if (r.codec) {
      EXPECT_EQ(OptText(ctx->priv_data, "preset"), r.preset.empty() ? presetBefore : r.preset);
    }
    FF.avcodec_free_context(&ctx);
  }
}

TEST_F(OptionStateTest, GrowArrayZeroFillsAndRefusesAddressBeyondInt) {
  std::vector<int> a{5, 6, 7};
  int count = 2;  // only two of the three are in use: the third is stale
  // The count, not the vector's size, decides what is in use. Growing from 2 to 4 keeps 5 and 6,
  // and the stale 7 at index 2 must become 0 along with the new element at index 3.
  GrowArray(a, count, 4);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(a, (std::vector<int>{5, 6, 0, 0}));
  // Asking for fewer elements than are in use does nothing: the array never shrinks.
  GrowArray(a, count, 3);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(a.size(), 4u);
  try {
    // With 4-byte elements this asks for 536870911 of them, or 2147483644 bytes, just under
    // INT32_MAX, and it is already refused. The count must still be 4 afterwards.
    GrowArray(a, count, INT32_MAX / sizeof(int));
    ADD_FAILURE() << "no refusal";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Array too big.");
  }
  EXPECT_EQ(count, 4);
}

TEST_F(OptionStateTest, VideoStreamResetsOnlyItsPerStreamSettings) {
  auto e = NewEngine();
  const std::string out = (dir_ / "reset.mp4").string();
  e->ParseOption("s", "320x240");
  e->ParseOption("r", "30");
  e->ParseOption("qscale", "3");
  e->ParseOption("pix_fmt", "yuv420p");
  e->ParseOption("vcodec", "mpeg4");
  e->ParseOption("force_key_frames", "1");
  e->ParseOption("vlang", "eng");
  e->ParseOption("an", "1");
  e->ParseOption("metadata", "title=x");
  // Output stream 0 is to get the id 5, which is checked on the opened stream below.
  e->ParseOption("streamid", "0:5");
  ASSERT_EQ(e->OpenOutputFile(out, false), 1) << e->LastErrMsg;
  EXPECT_EQ(e->frame_pix_fmt, -1);
  EXPECT_EQ(e->video_codec_name, "");
  EXPECT_EQ(e->forced_key_frames, "");
  EXPECT_EQ(e->video_language, "");
  // The metadata is handed on, not lost: the title turns up in the output file's dictionary and
  // the language in the stream's, while the engine's own fields are cleared.
  EXPECT_EQ(e->metadata, nullptr);
  EXPECT_EQ(e->nb_streamid_map, 0);
  // Only nb_streamid_map says how many entries count; the 5 left in the vector is stale once that
  // is zero.
  EXPECT_EQ(e->streamid_map, std::vector<int>{5});  // kept for reuse
  // Size, rate and quality scale are not per-stream settings in this sense: they stay set after
  // the stream has been made.
  EXPECT_EQ(e->frame_width, 320);
  EXPECT_EQ(e->frame_height, 240);
  EXPECT_EQ(e->frame_rate.num, 30);
  EXPECT_FLOAT_EQ(e->video_qscale, 3.0f);
  // The audio stream was left out, so its own settings were not consumed.
  EXPECT_TRUE(e->audio_disable);
  ASSERT_EQ(e->output_files[0]->nb_streams, 1u);
  EXPECT_EQ(e->output_files[0]->streams[0]->id, 5);
  EXPECT_EQ(DictValue(e->output_files[0]->metadata, "title"), "x");
  EXPECT_EQ(DictValue(e->output_files[0]->streams[0]->metadata, "language"), "eng");
}

namespace {
// Counts its destructions in a variable of the test, so the test can tell that the engine released
// the previewer and not just that the pointer changed.
class TCountingPreviewer : public TPreviewer {
public:
  explicit TCountingPreviewer(int& destroyed) : destroyed_(destroyed) {}
  ~TCountingPreviewer() override { ++destroyed_; }
  bool PaintFrame(const TBitmap&, int, int64_t) override { return true; }

private:
  int& destroyed_;
};
}  // namespace

TEST_F(OptionStateTest, PostHooksAndHookDepth) {
  auto e = NewEngine();
  int destroyed = 0;
  e->OutputVideoHook.Previewer = std::make_unique<TCountingPreviewer>(destroyed);
  e->SetPostHooks({phPreview, phBitmap});
  EXPECT_TRUE(e->PostHooks.Contains(phBitmap));
  // Dropping phBitmap leaves the previewer alone; it is destroyed only when phPreview itself
  // leaves the set, as in the next call.
  e->SetPostHooks({phPreview});
  EXPECT_EQ(destroyed, 0);
  e->SetPostHooks({phBitmap});
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(e->OutputVideoHook.Previewer, nullptr);

  e->InputVideoHook.Bitmap = std::make_unique<TBitmap>(4, 4);
  // 24 is the default depth, so this call changes nothing and the bitmap stays. The change to 32
  // below releases it and passes the new depth to both the input and the output hook.
  e->SetVideoHookBitsPixel(24);  // unchanged: nothing is reset
  EXPECT_NE(e->InputVideoHook.Bitmap, nullptr);
  e->SetVideoHookBitsPixel(32);
  EXPECT_EQ(e->VideoHookBitsPixel, 32);
  EXPECT_EQ(e->InputVideoHook.Bitmap, nullptr);
  EXPECT_EQ(e->InputVideoHook.BitsPixel, 32);
  EXPECT_EQ(e->OutputVideoHook.Context.BitsPixel, 32);
}
