// The conversion records' helpers: time stamp correction, media type names, the open-codec lists,
// time options, forced key frames and writing packets through bitstream filters.
#include <cstring>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::testing_support;

namespace {

// Checks the helpers around conversion records on small hand-made values, without running a whole
// conversion. The packet tests share one path: the engine parses "vbsf" options, the resulting
// chain is moved out of it, TTestOutput opens a one-stream NUT file, WriteFrame sends packets
// through the chain into it, and ReadPayloads returns the stored bytes for comparison. Finish has
// to come before reading back, because it writes the trailer and closes the file. Cases that
// expect an exception skip both steps and leave closing to the destructor.
class RecordsTest : public EngineTest {};

// An output with one stream of `codec` carrying `extradata`, its header written.
struct TTestOutput {
  // The members' default initialisers have already run here, although they are declared further
  // down, so oc and enc start as null. A failure to open the file or write the header ends up in
  // ok, which callers check before sending packets.
  TTestOutput(const std::string& path, AVCodecID codec, const std::string& extradata) {
    FF.avformat_alloc_output_context2(&oc, nullptr, "nut", path.c_str());
    AVStream* st = FF.avformat_new_stream(oc, nullptr);
    enc = FF.avcodec_alloc_context3(nullptr);
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    enc->codec_id = codec;
    enc->width = 64;
    enc->height = 48;
    enc->time_base = AVRational{1, 25};
    // The codec context frees its extradata with libav's own allocator, so the buffer must come
    // from there too. The zeroed padding after the data is required by libav, whose readers may
    // run past the end; extradata_size leaves it out.
    enc->extradata = static_cast<uint8_t*>(FF.av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(enc->extradata, extradata.data(), extradata.size());
    enc->extradata_size = static_cast<int>(extradata.size());
    // The muxer reads codecpar, not the encoder context, so the copy has to be complete before the
    // header is written.
    FF.avcodec_parameters_from_context(st->codecpar, enc);
    st->time_base = enc->time_base;
    ok = FF.avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) >= 0 &&
         FF.avformat_write_header(oc, nullptr) >= 0;
  }
  void Finish() {
    FF.av_write_trailer(oc);
    FF.avio_closep(&oc->pb);
  }
  ~TTestOutput() {
    // avio_closep sets pb to null, so after Finish this does nothing and the file is not closed
    // twice.
    if (oc->pb) FF.avio_closep(&oc->pb);
    FF.avformat_free_context(oc);
    FF.avcodec_free_context(&enc);
  }
  // The caller owns the returned packet and frees it with av_packet_free, even after WriteFrame
  // has taken its contents. Time stamps count frames at 25 a second, so a pts of 1 means 40 ms.
  AVPacket* Packet(const std::string& payload, int64_t pts, bool key) {
    AVPacket* pkt = FF.av_packet_alloc();
    FF.av_new_packet(pkt, static_cast<int>(payload.size()));
    std::memcpy(pkt->data, payload.data(), payload.size());
    pkt->pts = pkt->dts = pts;
    pkt->stream_index = 0;
    pkt->time_base = AVRational{1, 25};
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    return pkt;
  }
  AVFormatContext* oc = nullptr;
  AVCodecContext* enc = nullptr;
  bool ok = false;
};

// A file that cannot be opened gives an empty list, the same as one without packets; callers
// expect at least one payload, so either case fails their comparison.
std::vector<std::string> ReadPayloads(const std::string& path) {
  std::vector<std::string> out;
  AVFormatContext* ic = nullptr;
  if (FF.avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return out;
  AVPacket* pkt = FF.av_packet_alloc();
  while (FF.av_read_frame(ic, pkt) >= 0) {
    // The size is passed explicitly because payloads may contain zero bytes, which would end a
    // plain C string.
    out.emplace_back(reinterpret_cast<const char*>(pkt->data), pkt->size);
    FF.av_packet_unref(pkt);
  }
  FF.av_packet_free(&pkt);
  FF.avformat_close_input(&ic);
  return out;
}

}  // namespace

TEST_F(RecordsTest, CorrectPtsPrefersWhicheverTimeStampsBehave) {
  const int64_t N = AV_NOPTS_VALUE;
  // All rows go through one context in this order, so each result depends on the rows before it.
  // By the fifth row two pts have gone back (20 after 30, 15 after 20) against one repeated dts (1
  // after 1), so the dts 4 wins over 15.
  struct {
    int64_t pts, dts, expected;
  } steps[] = {
      {10, 0, 10},   // nothing faulty yet: the reordered pts
      {N, 1, 1},     // no pts: the dts
      {30, 1, 30},   // the dts repeats: one faulty dts, the pts is preferred
      {20, 3, 20},   // the pts goes back: one faulty each, the pts still wins ties
      {15, 4, 4},    // a second faulty pts: now the dts
      {N, N, N},
  };
  TPtsCorrectionContext ctx;
  for (const auto& s : steps) EXPECT_EQ(CorrectPts(ctx, s.pts, s.dts), s.expected) << s.pts << "/" << s.dts;
  // Missing stamps are not counted as faulty: the rows with N add nothing to either count.
  EXPECT_EQ(ctx.num_faulty_dts, 1);
  EXPECT_EQ(ctx.num_faulty_pts, 2);
  ctx.Reset();
  EXPECT_EQ(ctx.last_pts, INT64_MIN);
  EXPECT_EQ(ctx.num_faulty_pts, 0);
}

TEST_F(RecordsTest, MediaTypeNames) {
  const std::pair<int, const char*> names[] = {{0, "Video"}, {1, "Audio"},   {2, "Data"},   {3, "Subtitle"},
                                               {4, "Attachment"}, {-1, "Unknown"}, {7, "Unknown"}};
  for (const auto& [type, name] : names) EXPECT_STREQ(MediaTypeName(type), name) << type;
}

TEST_F(RecordsTest, CodecListsCloseEachCodecOnce) {
  TAVOutputStream a, b;
  a.enc_ctx = FF.avcodec_alloc_context3(nullptr);
  b.enc_ctx = FF.avcodec_alloc_context3(nullptr);
  {
    TCodecList list;
    // The first argument is the owner to search by, the second the address of its context pointer.
    // Holding the address lets the list set the owner's pointer to null when it closes the codec.
    list.Add(&a, &a.enc_ctx);
    list.Add(&b, &b.enc_ctx);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.First()->st, &b);  // new items go to the head
    EXPECT_EQ(list.First()->Next->Prev, list.First());
    EXPECT_TRUE(list.Close(&a));
    EXPECT_EQ(a.enc_ctx, nullptr);
    EXPECT_FALSE(list.Close(&a));
    EXPECT_TRUE(list.Contains(&b));
  }  // the list closes what is left
  EXPECT_EQ(b.enc_ctx, nullptr);

  // Here the slot's address serves as its own owner. Remove only takes the entry out and leaves
  // the codec open, so it has to be added again before CloseSlot can find and close it.
  AVCodecContext* slot = FF.avcodec_alloc_context3(nullptr);
  TCodecList list;
  list.Add(&slot, &slot);
  EXPECT_TRUE(list.Remove(&slot));
  EXPECT_NE(slot, nullptr);
  list.Add(&slot, &slot);
  list.CloseSlot(&slot);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(RecordsTest, TimeTexts) {
  // The last argument selects a duration (true) or a date (false), and both give microseconds: 1 h
  // 2.5 s is 3602.5 s, and one day after the epoch is 86400 s. The first argument only names the
  // option in the error text.
  EXPECT_EQ(TCustomFFmpeg::ParseTimeOrFail("t", "01:00:02.5", true), 3602500000LL);
  EXPECT_EQ(TCustomFFmpeg::ParseTimeOrFail("t", "-1.5", true), -1500000);
  EXPECT_EQ(TCustomFFmpeg::ParseTimeOrFail("timestamp", "1970-01-02T00:00:00Z", false), 86400000000LL);
  EXPECT_EQ(Raised([] { TCustomFFmpeg::ParseTimeOrFail("ss", "", true); }), "Invalid duration for ss: ");
  EXPECT_EQ(Raised([] { TCustomFFmpeg::ParseTimeOrFail("timestamp", "x", false); }),
            "Invalid date for timestamp: x");
}

TEST_F(RecordsTest, ForcedKeyFramesInEncoderTimeBase) {
  auto e = NewEngine();
  TAVOutputStream ost;
  AVCodecContext* enc = FF.avcodec_alloc_context3(nullptr);
  enc->time_base = AVRational{1, 10};
  e->ParseForcedKeyFrames("0.5,2,00:00:03.25", &ost, enc);
  EXPECT_EQ(ost.forced_kf_count, 3);
  // Seconds become ticks of 1/10 s, rounded to the nearest: 0.5 gives 5, 2 gives 20, and 3.25
  // gives 32.5, which rounds up to 33.
  EXPECT_EQ(ost.forced_kf_pts, (std::vector<int64_t>{5, 20, 33}));
  // A further call replaces the earlier list instead of adding to it.
  e->ParseForcedKeyFrames("7", &ost, enc);
  EXPECT_EQ(ost.forced_kf_pts, std::vector<int64_t>{70});
  // The empty middle entry raises after "1" has been read, yet the list from the previous call
  // must stay as it was.
  EXPECT_EQ(Raised([&] { e->ParseForcedKeyFrames("1,,3", &ost, enc); }),
            "Invalid duration for force_key_frames: ");
  EXPECT_EQ(ost.forced_kf_pts, std::vector<int64_t>{70});
  FF.avcodec_free_context(&enc);
}

TEST_F(RecordsTest, WriteFramePassesPacketsThroughTheFilterChain) {
  // The length is given because the text begins with a zero byte; without it the string would be
  // empty.
  const std::string extra("\x00\x00\x01\xb0\x01", 5);
  struct {
    std::vector<const char*> filters;
    std::vector<std::string> expected;
  } rows[] = {
      {{}, {"key-one", "two"}},
      {{"dump_extra"}, {extra + "key-one", "two"}},        // header data before key frames
      {{"null", "dump_extra", "null"}, {extra + "key-one", "two"}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filters.size());
    const std::string path = (dir_ / ("out" + std::to_string(n++) + ".nut")).string();
    auto e = NewEngine();
    // Repeated options add to the chain in order. Were only the last one kept, the third row would
    // end up with "null" alone and lose the header data.
    for (const char* f : r.filters) e->ParseOption("vbsf", f);
    TBitstreamFilterChain chain = std::move(e->video_bitstream_filters);
    {
      TTestOutput out(path, AV_CODEC_ID_MPEG4, extra);
      ASSERT_TRUE(out.ok);
      for (auto [payload, pts, key] : {std::tuple{"key-one", 0, true}, std::tuple{"two", 1, false}}) {
        AVPacket* pkt = out.Packet(payload, pts, key);
        e->WriteFrame(out.oc, pkt, out.enc, chain);
        // Only the contents are taken over; the emptied packet itself still belongs to the test.
        EXPECT_EQ(pkt->size, 0);  // taken over
        FF.av_packet_free(&pkt);
      }
      out.Finish();
    }
    EXPECT_EQ(ReadPayloads(path), r.expected);
  }
}

TEST_F(RecordsTest, AFailingFilterIsLoggedOrRaisedAndThePacketGoesOn) {
  for (bool exitOnError : {false, true}) {
    SCOPED_TRACE(exitOnError);
    const std::string path = (dir_ / (exitOnError ? "raise.nut" : "log.nut")).string();
    TLogCapture log;
    auto e = NewEngine();
    e->exit_on_error = exitOnError;
    e->ParseOption("vbsf", "h264_mp4toannexb");  // refuses an MPEG-4 part 2 stream
    TBitstreamFilterChain chain = std::move(e->video_bitstream_filters);
    TTestOutput out(path, AV_CODEC_ID_MPEG4, "");
    ASSERT_TRUE(out.ok);
    AVPacket* pkt = out.Packet("payload", 0, true);
    // Only this beginning is compared, since libav's own error text follows it.
    const std::string head = "h264_mp4toannexb failed for stream 0, codec copy: ";
    if (exitOnError) {
      std::string raised = Raised([&] { e->WriteFrame(out.oc, pkt, out.enc, chain); });
      EXPECT_EQ(raised.substr(0, head.size()), head) << raised;
    } else {
      e->WriteFrame(out.oc, pkt, out.enc, chain);
      bool logged = false;
      // Text and level must match on the same line, so the message logged at another level does
      // not count.
      for (size_t i = 0; i < log.lines.size(); ++i)
        logged |= log.lines[i].rfind(head, 0) == 0 && log.levels[i] == llError;
      EXPECT_TRUE(logged) << testing::PrintToString(log.lines);
      out.Finish();
      EXPECT_EQ(ReadPayloads(path), std::vector<std::string>{"payload"});
    }
    FF.av_packet_free(&pkt);
  }
}

TEST_F(RecordsTest, APacketAFilterFailsOnAfterItsStartGoesOnAsItWas) {
  // avcC with four-byte lengths and no parameter sets: the filter starts, and then finds the
  // second packet's length running past its end.
  const std::string avcc("\x01\x42\x00\x1e\xff\xe0\x00", 7);
  const std::string good("\x00\x00\x00\x03\x65\x88\x84", 7);
  // The length field says 80 bytes, but only two follow.
  const std::string bad("\x00\x00\x00\x50\x41\x9a", 6);
  for (bool exitOnError : {false, true}) {
    SCOPED_TRACE(exitOnError);
    const std::string path = (dir_ / (exitOnError ? "raise.nut" : "log.nut")).string();
    TLogCapture log;
    auto e = NewEngine();
    e->exit_on_error = exitOnError;
    e->ParseOption("vbsf", "h264_mp4toannexb");
    TBitstreamFilterChain chain = std::move(e->video_bitstream_filters);
    TTestOutput out(path, AV_CODEC_ID_H264, avcc);
    ASSERT_TRUE(out.ok);
    // A good packet goes first so that the filter is already running when the broken one arrives,
    // unlike the previous test, where it refuses the stream itself.
    AVPacket* first = out.Packet(good, 0, true);
    e->WriteFrame(out.oc, first, out.enc, chain);
    FF.av_packet_free(&first);
    AVPacket* pkt = out.Packet(bad, 1, false);
    const std::string head = "h264_mp4toannexb failed for stream 0, codec copy: ";
    if (exitOnError) {
      const std::string raised = Raised([&] { e->WriteFrame(out.oc, pkt, out.enc, chain); });
      EXPECT_EQ(raised.substr(0, head.size()), head) << raised;
    } else {
      e->WriteFrame(out.oc, pkt, out.enc, chain);
      EXPECT_EQ(pkt->size, 0);  // taken over
      bool logged = false;
      for (size_t i = 0; i < log.lines.size(); ++i)
        logged |= log.lines[i].rfind(head, 0) == 0 && log.levels[i] == llError;
      EXPECT_TRUE(logged) << testing::PrintToString(log.lines);
      out.Finish();
      // The first packet converted to start codes, the failed one unchanged.
      EXPECT_EQ(ReadPayloads(path), (std::vector<std::string>{std::string("\x00\x00\x00\x01\x65\x88\x84", 7), bad}));
    }
    FF.av_packet_free(&pkt);
  }
}

TEST_F(RecordsTest, AWriterErrorIsRaised) {
  const std::string path = (dir_ / "bad.nut").string();
  auto e = NewEngine();
  TBitstreamFilterChain none;
  TTestOutput out(path, AV_CODEC_ID_MPEG4, "");
  ASSERT_TRUE(out.ok);
  AVPacket* pkt = out.Packet("x", 0, true);
  pkt->stream_index = 3;  // no such stream
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the chain is empty, so the error comes from the writer and not from a filter.
  EXPECT_EQ(Raised([&] { e->WriteFrame(out.oc, pkt, out.enc, none); }).rfind("av_interleaved_write_frame(): ", 0), 0u);
  FF.av_packet_free(&pkt);
}
