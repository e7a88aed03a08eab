// The option table: every name reaches its field or handler, in the order the names are compared.
#include <fstream>
#include <functional>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/utils.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::testing_support;

namespace {

// Checks the engine's option table from two sides. One test compares the table's list of names
// with a list written out by hand. The other runs one row per name through ParseOption on a new
// engine, then looks at the field, log line or exception that should result. That second test also
// gathers the names it ran and compares them with the table, so a name added to the table without
// a row fails. Preset options need real files, which the fixture writes into the test's folder
// before the rows are built.
class OptionTableTest : public EngineTest {
protected:
  // Puts a preset into the test's folder under the given name and returns its full path, which a
  // row then passes as the option's value. The result of the write is not checked here, so a
  // failed write shows up only when the row that uses the file fails.
  std::string PresetFile(const std::string& name, const std::string& text) const {
    std::string path = (dir_ / name).string();
    // Binary mode keeps "\n" as one byte on every platform. The stream is a temporary, so it is
    // flushed and closed at the end of this statement and the file is complete before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

}  // namespace

// Compares whole vectors, so a missing, extra, renamed or swapped name fails. Moving a name in the
// table means moving it both in this list and in the rows of the next test.
TEST_F(OptionTableTest, NamesAreComparedInTheTableOrder) {
  // Written by hand rather than derived from the table, because a list taken from the table would
  // agree with any change made to it.
  const std::vector<std::string> expected = {
      "L", "h", "version", "formats", "codecs", "bsfs", "protocols", "filters", "loglevel", "f", "i", "y",
      "map", "map_meta_data", "map_chapters", "t", "fs", "ss", "itsoffset", "itsscale", "timestamp",
      "metadata", "dframes", "benchmark", "timelimit", "dump", "hex", "re", "loop_input", "loop_output", "v",
      "target", "threads", "vsync", "async", "adrift_threshold", "vglobal", "copyts", "shortest",
      "dts_delta_threshold", "programid", "xerror", "copyinkf", "b", "vb", "vframes", "r", "s", "aspect",
      "pix_fmt", "croptop", "cropbottom", "cropleft", "cropright", "padtop", "padbottom", "padleft",
      "padright", "padcolor", "intra", "vn", "vdt", "qscale", "rc_override", "vcodec", "me_threshold",
      "sameq", "pass", "passlogfile", "deinterlace", "psnr", "vstats", "vstats_file", "vhook", "vfilters",
      "vf", "af", "subtitle_overlay", "subtitle_overlay_size", "subtitle_overlay_area", "intra_matrix", "inter_matrix", "top", "dc", "vtag", "newvideo", "vlang", "qphist", "force_fps",
      "streamid", "force_key_frames", "ab", "aframes", "aq", "ar", "ac", "an", "acodec", "atag", "vol",
      "newaudio", "alang", "sample_fmt", "sn", "scodec", "newsubtitle", "slang", "stag", "vc", "tvstd",
      "isync", "muxdelay", "muxpreload", "absf", "vbsf", "sbsf", "apre", "vpre", "spre", "fpre"};
  // Guards the list above, not the table: a name dropped or typed twice here shows as a wrong
  // count before the comparison below reports a long difference.
  EXPECT_EQ(expected.size(), 120u);
  EXPECT_EQ(TCustomFFmpeg::OptionNames(), expected);
}

// Walks the rows in order, and each row stands for one ParseOption call: name and value go in,
// then either no exception or an exact text is expected, then the row's own check runs. Failures
// are reported with EXPECT, so one bad option does not hide the ones after it.
TEST_F(OptionTableTest, EveryNameReachesItsFieldOrHandler) {
  using E = TCustomFFmpeg;
  // Builds the text "8,9,...,71": 64 numbers, each different, so that a value landing at the wrong
  // index can be seen. Both matrix rows use it.
  const std::string matrix8 = [] {
    std::string s;
    // The comma goes before each number except the first: i = 0 adds "8" and i = 63 adds ",71",
    // which leaves no trailing comma.
    for (int i = 0; i < 64; ++i) s += (i ? "," : "") + std::to_string(8 + i);
    return s;
  }();
  // Makes the check for an option that is accepted but only logs that it does nothing. The
  // returned lambda keeps just the pointer, which is fine for the string literals passed here but
  // would dangle for a temporary string's c_str().
  auto doNothing = [](const char* name) {
    return [name](E&, const TLogCapture& log) { EXPECT_TRUE(log.Has(std::string("Do nothing: option - ") + name)); };
  };
  // One option with its expected outcome. The rows are filled by position, so the order of these
  // members matters to every row below.
  struct TRow {
    std::string name;
    std::string value;
    std::string raises;  // the expected FFmpegException text, empty when the option succeeds
    // Runs after the call whether or not it raised, so a row can also state what a refused option
    // left in the engine.
    std::function<void(E&, const TLogCapture&)> check;
  };
  // The presets must exist before the rows, since the rows hold their paths. Each has a single
  // "name=value" line whose effect can be seen in the engine: "ab=32000", for example, must arrive
  // as "b" in the audio codec options.
  const std::string fpre = PresetFile("file.ffpreset", "g=7\n");
  const std::string apre = PresetFile("audio.ffpreset", "ab=32000\n");
  const std::string vpre = PresetFile("video.ffpreset", "vcodec=mpeg4\n");
  const std::string spre = PresetFile("sub.ffpreset", "scodec=mov_text\n");
  const std::string crop = "Removed, use the crop filter instead";
  const std::string pad = "Removed, use the pad filter instead";
  // For rows with no state to look at: the raised text is the whole result, or, as with
  // loop_input, it is enough that nothing is thrown.
  auto none = [](E&, const TLogCapture&) {};

  // Must follow the order of the table, because the names gathered from these rows are compared
  // with it as a sequence at the end.
  const std::vector<TRow> rows = {
      {"L", "", "", doNothing("L")},
      {"h", "", "", doNothing("h")},
      {"version", "", "", doNothing("version")},
      {"formats", "", "", doNothing("formats")},
      {"codecs", "", "", doNothing("codecs")},
      {"bsfs", "", "", doNothing("bsfs")},
      {"protocols", "", "", doNothing("protocols")},
      {"filters", "", "", doNothing("filters")},
      {"loglevel", "warning", "", [](E&, const TLogCapture&) { EXPECT_EQ(DefaultLogger()->LogLevel(), llWarning); }},
      {"f", "mp4", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.last_asked_format, "mp4"); }},
      {"i", "x.mp4", "", doNothing("i")},
      {"y", "", "", doNothing("y")},
      {"map", "0:1", "",
       [](E& e, const TLogCapture&) {
         // ASSERT leaves only this lambda, not the test. It stops the lines below from indexing an
         // empty vector, and the loop still goes on to the next row.
         ASSERT_EQ(e.stream_maps.size(), 1u);
         EXPECT_EQ(e.stream_maps[0].file_index, 0);
         EXPECT_EQ(e.stream_maps[0].stream_index, 1);
         // The value "0:1" names no sync stream, so the sync pair is expected to equal the mapped
         // file and stream.
         EXPECT_EQ(e.stream_maps[0].sync_file_index, 0);
         EXPECT_EQ(e.stream_maps[0].sync_stream_index, 1);
       }},
      {"map_meta_data", "0,s1:1,c2", "",
       [](E& e, const TLogCapture&) {
         ASSERT_EQ(e.meta_data_maps.size(), 1u);
         // Entry 0 holds the part before the colon ("0,s1") and entry 1 the part after it
         // ("1,c2"). Each part is a file index, then a type letter with its own index.
         EXPECT_EQ(e.meta_data_maps[0][0].type_, 's');
         EXPECT_EQ(e.meta_data_maps[0][0].index, 1);
         EXPECT_EQ(e.meta_data_maps[0][1].file_idx, 1);
         EXPECT_EQ(e.meta_data_maps[0][1].type_, 'c');
         EXPECT_EQ(e.meta_data_maps[0][1].index, 2);
         // This map names a stream on one side and a chapter on the other, and the automatic
         // copying of both kinds must be off afterwards.
         EXPECT_EQ(e.metadata_streams_autocopy, 0);
         EXPECT_EQ(e.metadata_chapters_autocopy, 0);
       }},
      {"map_chapters", "1:0", "",
       [](E& e, const TLogCapture&) {
         ASSERT_EQ(e.chapter_maps.size(), 1u);
         // The output file comes first in the value: "1:0" means output 1 takes the chapters of
         // input 0.
         EXPECT_EQ(e.chapter_maps[0].out_file, 1);
         EXPECT_EQ(e.chapter_maps[0].in_file, 0);
       }},
      {"t", "1:02.5", "",
       [](E& e, const TLogCapture&) {
         // Times are held in microseconds: 1:02.5 is 62.5 seconds, hence 62500000. The same number
         // must reach both fields.
         EXPECT_EQ(e.recording_time, 62500000);
         EXPECT_EQ(e.TotalOutputDuration, 62500000);
       }},
      {"fs", "1000000", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.limit_filesize, 1000000); }},
      {"ss", "2.5", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.start_time, 2500000); }},
      {"itsoffset", "-1", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.input_ts_offset, -1000000); }},
      {"itsscale", "1:0.5", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(e.input_files_ts_scale[0], (std::vector<double>{0, 0.5})); }},
      {"timestamp", "2010-01-01T00:00:00Z", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(e.recording_timestamp, 1262304000); }},
      {"metadata", "title=Qarv", "", [](E& e, const TLogCapture&) { EXPECT_EQ(DictValue(e.metadata, "title"), "Qarv"); }},
      {"dframes", "7", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.max_frames[AVMEDIA_TYPE_DATA], 7); }},
      {"benchmark", "", "", doNothing("benchmark")},
      {"timelimit", "5", "",
       [](E&, const TLogCapture& log) {
         // The option is accepted without an exception, so the warning is the only sign that the
         // limit has no effect.
         EXPECT_TRUE(log.Has(
             "Warning: -timelimit not applied: a CPU-time limit would end the whole program, not only this conversion"));
       }},
      {"dump", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.do_pkt_dump); }},
      {"hex", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.do_hex_dump); }},
      {"re", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.rate_emu); }},
      {"loop_input", "1", "", none},
      {"loop_output", "3", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.loop_output, 3); }},
      {"v", "5", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.verbose, 5); }},
      {"target", "pal-dv", "",
       [](E& e, const TLogCapture&) {
         // A single target name sets several fields at once; the container format and the PAL
         // frame size stand for them here.
         EXPECT_EQ(e.last_asked_format, "dv");
         EXPECT_EQ(e.frame_width, 720);
         EXPECT_EQ(e.frame_height, 576);
       }},
      {"threads", "2", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.thread_count, 2); }},
      {"vsync", "1", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_sync_method, 1); }},
      {"async", "2", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_sync_method, 2); }},
      {"adrift_threshold", "0.5", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.audio_drift_threshold, 0.5f); }},
      {"vglobal", "2", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_global_header, 2); }},
      {"copyts", "0", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.copy_ts); }},
      {"shortest", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.opt_shortest); }},
      {"dts_delta_threshold", "3.5", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.dts_delta_threshold, 3.5f); }},
      {"programid", "4", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.opt_programid, 4); }},
      {"xerror", "0", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.exit_on_error); }},
      {"copyinkf", "1", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.copy_initial_nonkeyframes, 1); }},
      {"b", "300000", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(OptInt(e.Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "b"), 300000); }},
      {"vb", "400000", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(OptInt(e.Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "b"), 400000); }},
      {"vframes", "9", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.max_frames[AVMEDIA_TYPE_VIDEO], 9); }},
      {"r", "30000/1001", "",
       [](E& e, const TLogCapture&) {
         // The rate must stay an exact fraction; a decimal such as 29.97 would not equal
         // 30000/1001.
         EXPECT_EQ(e.frame_rate.num, 30000);
         EXPECT_EQ(e.frame_rate.den, 1001);
       }},
      {"s", "vga", "",
       [](E& e, const TLogCapture&) {
         EXPECT_EQ(e.frame_width, 640);
         EXPECT_EQ(e.frame_height, 480);
       }},
      {"aspect", "16:9", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.frame_aspect_ratio, 16.0f / 9.0f); }},
      {"pix_fmt", "yuv422p", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.frame_pix_fmt, AV_PIX_FMT_YUV422P); }},
      {"croptop", "2", crop, none},
      {"cropbottom", "2", crop, none},
      {"cropleft", "2", crop, none},
      {"cropright", "2", crop, none},
      {"padtop", "2", pad, none},
      {"padbottom", "2", pad, none},
      {"padleft", "2", pad, none},
      {"padright", "2", pad, none},
      {"padcolor", "000000", pad, none},
      {"intra", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.intra_only); }},
      {"vn", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.video_disable); }},
      {"vdt", "16", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_discard, 16); }},
      {"qscale", "4", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.video_qscale, 4.0f); }},
      {"rc_override", "0,10,5", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_rc_override_string, "0,10,5"); }},
      {"vcodec", "mpeg4", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_codec_name, "mpeg4"); }},
      {"me_threshold", "3", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.me_threshold, 3); }},
      {"sameq", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.same_quality); }},
      {"pass", "2", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.do_pass, 2); }},
      {"passlogfile", "stats", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.pass_logfilename_prefix, "stats"); }},
      {"deinterlace", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.do_deinterlace); }},
      {"psnr", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.do_psnr); }},
      {"vstats", "", "",
       [](E& e, const TLogCapture&) {
         const std::string prefix = ApplicationFolder() + "vstats_";
         // The name is the prefix, six characters that are not checked, and the four of ".log".
         // The length is asserted first because substr throws when its start lies beyond the end
         // of the string.
         ASSERT_EQ(e.vstats_filename.size(), prefix.size() + 6 + 4);
         EXPECT_EQ(e.vstats_filename.substr(0, prefix.size()), prefix);
         EXPECT_EQ(e.vstats_filename.substr(prefix.size() + 6), ".log");
       }},
      {"vstats_file", "/tmp/qarv-vs.log", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(e.vstats_filename, "/tmp/qarv-vs.log"); }},
      {"vhook", "x.so -a", "Failed to add video hook function: x.so -a", none},
      {"vfilters", "scale=10:10", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.vfilters, "scale=10:10"); }},
      {"vf", "hflip", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.vfilters, "hflip"); }},
      {"af", "volume=0.5", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.afilters, "volume=0.5"); }},
      {"subtitle_overlay", "0:3", "",
       [](E& e, const TLogCapture&) {
         EXPECT_EQ(e.overlay_file, 0);
         EXPECT_EQ(e.overlay_stream, 3);
       }},
      {"subtitle_overlay_size", "720x0", "Invalid subtitle_overlay_size 720x0: WIDTHxHEIGHT",
       [](E& e, const TLogCapture&) { EXPECT_EQ(e.overlay_width, 0); }},
      {"subtitle_overlay_area", "0:140:1920:800", "",
       [](E& e, const TLogCapture&) {
         // The four numbers are read as X:Y:width:height, so 140 is the second and 800 the last.
         EXPECT_EQ(e.overlay_area.Y, 140);
         EXPECT_EQ(e.overlay_area.Height, 800);
       }},
      {"intra_matrix", matrix8, "",
       [](E& e, const TLogCapture&) {
         ASSERT_EQ(e.intra_matrix.size(), 64u);
         EXPECT_EQ(e.intra_matrix[0], 8);
         // The last of the 64 values: 8 + 63 = 71.
         EXPECT_EQ(e.intra_matrix[63], 71);
       }},
      {"inter_matrix", matrix8, "",
       [](E& e, const TLogCapture&) {
         ASSERT_EQ(e.inter_matrix.size(), 64u);
         EXPECT_EQ(e.inter_matrix[63], 71);
       }},
      {"top", "1", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.top_field_first, 1); }},
      {"dc", "9", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.intra_dc_precision, 9); }},
      {"vtag", "DIVX", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_codec_tag, MKTAG('D', 'I', 'V', 'X')); }},
      {"newvideo", "", "At least one output file must be specified", none},
      {"vlang", "eng", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_language, "eng"); }},
      {"qphist", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.qp_hist); }},
      {"force_fps", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.force_fps); }},
      {"streamid", "1:100", "",
       [](E& e, const TLogCapture&) {
         // The map is indexed by the number before the colon, so setting entry 1 needs a size of
         // 2, with entry 0 counted though never named.
         EXPECT_EQ(e.nb_streamid_map, 2);
         EXPECT_EQ(e.streamid_map[1], 100);
       }},
      {"force_key_frames", "1,2", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.forced_key_frames, "1,2"); }},
      {"ab", "64000", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(OptInt(e.Options.avcodec_opts[AVMEDIA_TYPE_AUDIO], "b"), 64000); }},
      {"aframes", "11", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.max_frames[AVMEDIA_TYPE_AUDIO], 11); }},
      {"aq", "3.5", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.audio_qscale, 3.5f); }},
      {"ar", "22050", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_sample_rate, 22050); }},
      {"ac", "1", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_channels, 1); }},
      {"an", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.audio_disable); }},
      {"acodec", "aac", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_codec_name, "aac"); }},
      {"atag", "mp4a", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_codec_tag, MKTAG('m', 'p', '4', 'a')); }},
      {"vol", "512", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_volume, 512); }},
      {"newaudio", "", "At least one output file must be specified", none},
      {"alang", "deu", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_language, "deu"); }},
      {"sample_fmt", "s16", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_sample_fmt, AV_SAMPLE_FMT_S16); }},
      {"sn", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.subtitle_disable); }},
      {"scodec", "mov_text", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.subtitle_codec_name, "mov_text"); }},
      {"newsubtitle", "", "At least one output file must be specified", none},
      {"slang", "fra", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.subtitle_language, "fra"); }},
      {"stag", "tx3g", "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(e.subtitle_codec_tag, MKTAG('t', 'x', '3', 'g')); }},
      {"vc", "2", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_channel, 2); }},
      {"tvstd", "PAL", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_standard, "PAL"); }},
      {"isync", "1", "", [](E& e, const TLogCapture&) { EXPECT_TRUE(e.input_sync); }},
      {"muxdelay", "0.2", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.mux_max_delay, 0.2f); }},
      {"muxpreload", "0.3", "", [](E& e, const TLogCapture&) { EXPECT_FLOAT_EQ(e.mux_preload, 0.3f); }},
      {"absf", "aac_adtstoasc", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.audio_bitstream_filters.Size(), 1u); }},
      {"vbsf", "h264_mp4toannexb", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_bitstream_filters.Size(), 1u); }},
      {"sbsf", "null", "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.subtitle_bitstream_filters.Size(), 1u); }},
      {"apre", apre, "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(OptInt(e.Options.avcodec_opts[AVMEDIA_TYPE_AUDIO], "b"), 32000); }},
      {"vpre", vpre, "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.video_codec_name, "mpeg4"); }},
      {"spre", spre, "", [](E& e, const TLogCapture&) { EXPECT_EQ(e.subtitle_codec_name, "mov_text"); }},
      {"fpre", fpre, "",
       [](E& e, const TLogCapture&) { EXPECT_EQ(OptInt(e.Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "g"), 7); }},
  };

  std::vector<std::string> covered;
  for (const TRow& row : rows) {
    SCOPED_TRACE("option " + row.name + " = " + row.value);
    // Recorded before the option runs, so a row that fails still counts as covered and the final
    // comparison speaks only of missing or misplaced rows.
    covered.push_back(row.name);
    // Created anew for each row and before the call, so that it catches that call's messages and
    // no "Do nothing" line from an earlier row can satisfy a later one.
    TLogCapture log;
    // A new engine for each row keeps values from carrying over. The vcodec and vpre rows both
    // expect "mpeg4", so on a shared engine vpre would pass even if its preset were never read.
    auto e = NewEngine();
    // An empty text means success, so a row cannot describe an exception whose message is empty.
    if (row.raises.empty()) {
      EXPECT_NO_THROW(e->ParseOption(row.name, row.value));
    } else {
      // The whole message is compared, not a part of it, so rewording an exception means changing
      // its rows here.
      EXPECT_EQ(Raised([&] { e->ParseOption(row.name, row.value); }), row.raises);
    }
    // Also reached after an expected exception: the subtitle_overlay_size row relies on this to
    // see that the refused "720x0" left the width at 0.
    row.check(*e, log);
  }
  // Compares order and repeats as well as presence, so a row that is missing, doubled or out of
  // place fails here even when every single check passed.
  EXPECT_EQ(covered, TCustomFFmpeg::OptionNames());
}
