/*
 * Turns file names into URLs for the media libraries and back, then opens media through them, to
 * show that a name survives whichever route it takes. FileNameToURL judges a name under the
 * current process locale, so the tests set a locale before they build a URL. The URL then goes to
 * OpenMediaInput or OpenMediaIO, data moves through the FF function table, and the matching Close
 * call ends the use and nulls the pointer. Tests that read or write real data share a fixture that
 * loads the libraries once and gives each test a folder.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "avlib/loader.h"
#include "avlib/media_stream.h"
#include "avlib/unicode_io.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using namespace qarv;

namespace {

// Switches the process locale for one test.
class TLocale {
public:
  // setlocale with a null name only queries. Its result may be overwritten by the next setlocale
  // call, so it is copied into saved_ before the body switches.
  explicit TLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // The locale belongs to the whole process, so nested guards must end in reverse order, as scopes
  // do.
  ~TLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

private:
  std::string saved_;
  // A failed setlocale changes nothing: false means the previous locale is still in force.
  bool ok_;
};

// Four characters of three UTF-8 bytes each. None of the bytes is ASCII, so the C locale cannot
// represent the name.
const std::string kCJK = "\xe6\xb5\x8b\xe8\xaf\x95\xe8\xa7\x86\xe9\xa2\x91";  // 测试视频

// A minimal PCM WAV file: 16-bit mono, 8000 Hz, the given samples.
std::string WavBytes(const std::vector<int16_t>& samples) {
  // Copies the value's bytes as they lie in memory; WAV fields are little-endian, so this relies
  // on a little-endian host.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own 8-byte start: 44 header bytes less 8 is 36, plus the data.
  // 800 samples give 1600 data bytes and a RIFF size of 1636. The byte rate 16000 is 8000 samples
  // of 2 bytes.
  std::string s = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(8000) +
                  u32(16000) + u16(2) + u16(16) + "data" + u32(data);
  s.append(reinterpret_cast<const char*>(samples.data()), data);
  return s;
}

class UnicodeIOTest : public testing::Test {
protected:
  // FF's functions can be called only after this load.
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(DecoderLibraries)) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    dir_ = temp_.Path();
  }
  fixtures::TTempFolder temp_{"unicode"};
  fs::path dir_;
};

}  // namespace

TEST(FileNameForms, WrappingDependsOnTheLocaleAndKnownPrefixes) {
  const struct {
    const char* locale;
    std::string name;
    bool wrapped;
  } cases[] = {
      {"C", "/media/q3/Video/clip.mp4", false},
      {"C", "/media/q3/Video/" + kCJK + ".mp4", true},
      {"C.UTF-8", "/media/q3/Video/" + kCJK + ".mp4", false},
      {"C", "http://example.invalid/" + kCJK, false},   // a URL of a known protocol
      {"C", "unicode:utf8:/x/" + kCJK, false},          // already wrapped
      {"C", "C:/videos/" + kCJK + ".avi", true},        // "C" is no known protocol
      {"C", "HTTP:/x/" + kCJK, true},                   // prefixes compare case-sensitively
      {"C.UTF-8", "/bad/\xff\xfe.avi", true},           // not valid in the locale's charset
      {"C", "", false},
  };
  for (const auto& c : cases) {
    // The guard lasts for one pass, so every case starts from the original locale.
    TLocale loc(c.locale);
    ASSERT_TRUE(loc.ok()) << c.locale;
    SCOPED_TRACE(std::string(c.locale) + " " + c.name);
    EXPECT_EQ(NeedsUnicode(c.name), c.wrapped);
    std::string url = FileNameToURL(c.name);
    EXPECT_EQ(url, c.wrapped ? "unicode:utf8:" + c.name : c.name);
    // A name that came in wrapped is left out: unwrapping would strip the caller's own prefix and
    // give "/x/..." instead of the input.
    if (!IsUnicodeURL(c.name)) {
      EXPECT_EQ(URLToFileName(url), c.name);  // the round trip gives the name back
    }
  }
}

// ':' is an ordinary file-name character: a name the libraries would read as an unknown
// protocol goes to their file protocol; URLs of protocols they have, and our own forms, stay.
TEST_F(UnicodeIOTest, ColonBeforeTheFirstSlashIsNoProtocolOfAFile) {
  TLocale loc("C.UTF-8");
  const struct {
    std::string name, url;
  } cases[] = {
      {"clip:1.mp4", "file:clip:1.mp4"},
      {"a:b/c.mp4", "file:a:b/c.mp4"},
      {":lead.mp4", "file::lead.mp4"},
      {"C:/videos/x.avi", "file:C:/videos/x.avi"},
      {"HTTP://x/y.mp4", "file:HTTP://x/y.mp4"},  // protocol names compare case-sensitively
      {"v1.0+beta:x.mp4", "file:v1.0+beta:x.mp4"},
      {"dir/clip:1.mp4", "dir/clip:1.mp4"},        // ':' after a '/': a path already
      {"/media/q3/Video/a:b.mp4", "/media/q3/Video/a:b.mp4"},
      {"my clip:1.mp4", "my clip:1.mp4"},          // no scheme form: the libraries take a file
      {"http://example.invalid/x.mp4", "http://example.invalid/x.mp4"},
      {"file:/tmp/x.mp4", "file:/tmp/x.mp4"},
      {"pipe:0", "pipe:0"},
      {"crypto+file:/tmp/x", "crypto+file:/tmp/x"},
      {"unicode:utf8:/x/a:b.mp4", "unicode:utf8:/x/a:b.mp4"},
      {"stream:12:clip.wav", "stream:12:clip.wav"},
      {"plain.mp4", "plain.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileNameToURL(c.name), c.url);
    // "file:" is taken off only where the rest needs it: "file:clip:1.mp4" gives "clip:1.mp4",
    // while "file:/tmp/x.mp4" comes back unchanged. The wrapped case loses its prefix.
    EXPECT_EQ(URLToFileName(FileNameToURL(c.name)), IsUnicodeURL(c.name) ? "/x/a:b.mp4" : c.name);
  }

  // A real open by a relative name from the current folder, and the name given back.
  fs::path file = dir_ / "clip:1.wav";
  std::ofstream(file, std::ios::binary) << WavBytes(std::vector<int16_t>(800, 3));
  const fs::path saved = fs::current_path();
  // The name must be relative: in an absolute path a '/' precedes the ':' and no "file:" would be
  // added.
  fs::current_path(dir_);
  AVFormatContext* ctx = nullptr;
  int ret = OpenMediaInput(&ctx, FileNameToURL("clip:1.wav"), nullptr, nullptr);
  // Copied now because the URL string is freed with the context.
  std::string name = ret == 0 ? URLToFileName(ctx->url) : std::string();
  CloseMediaInput(&ctx);
  // The folder is restored before the assertion, which returns from the test on failure and would
  // leave the process in dir_.
  fs::current_path(saved);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(name, "clip:1.wav");
}

TEST(FileNameForms, BarePrefixIsAPlainName) {
  // With nothing after the prefix there is no name to unwrap, so the text stands for itself.
  EXPECT_EQ(URLToFileName("unicode:utf8:"), "unicode:utf8:");
  EXPECT_FALSE(IsUnicodeURL("unicode:utf8:"));
  EXPECT_EQ(URLToFileName("unicode:utf8:/a"), "/a");
  EXPECT_EQ(URLToFileName("unicode:utf8:/a:b"), "/a:b");
}

TEST_F(UnicodeIOTest, CJKNameUnderTheCLocaleOpensThroughOurOwnIO) {
  TLocale loc("C");
  fs::path file = dir_ / (kCJK + ".wav");
  std::vector<int16_t> samples(4000);
  // The largest value, 3999 * 7 = 27993, fits 16 bits, so all samples differ and a lost or swapped
  // block would show.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7);
  std::ofstream(file, std::ios::binary) << WavBytes(samples);

  std::string url = FileNameToURL(file.string());
  // Without a wrapped URL the rest would exercise the libraries' own file protocol instead.
  ASSERT_TRUE(IsUnicodeURL(url));
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(OpenMediaInput(&ctx, url, nullptr, nullptr), 0);
  EXPECT_STREQ(ctx->iformat->name, "wav");
  EXPECT_EQ(URLToFileName(ctx->url), file.string());
  // Packets read ahead here are buffered and still come out of av_read_frame, so the loop below
  // gets the data from the start.
  ASSERT_EQ(FF.avformat_find_stream_info(ctx, nullptr), 0);
  ASSERT_EQ(ctx->nb_streams, 1u);
  EXPECT_EQ(ctx->streams[0]->codecpar->sample_rate, 8000);

  std::string got;
  AVPacket* pkt = FF.av_packet_alloc();
  // The loop ends on end of file and on errors alike; the comparison of all 8000 bytes tells them
  // apart.
  while (FF.av_read_frame(ctx, pkt) >= 0) {
    got.append(reinterpret_cast<const char*>(pkt->data), pkt->size);
    FF.av_packet_unref(pkt);
  }
  FF.av_packet_free(&pkt);
  EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  CloseMediaInput(&ctx);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(UnicodeIOTest, WrappedNamesWriteSeekAndFailLikeFiles) {
  TLocale loc("C");
  fs::path file = dir_ / (kCJK + ".bin");
  std::string url = FileNameToURL(file.string());
  ASSERT_TRUE(IsUnicodeURL(url));

  AVIOContext* pb = nullptr;
  EXPECT_EQ(OpenMediaIO(&pb, url, AVIO_FLAG_READ), AVERROR(ENOENT));  // missing, read-only
  EXPECT_EQ(pb, nullptr);

  ASSERT_EQ(OpenMediaIO(&pb, url, AVIO_FLAG_WRITE), 0);  // creates it
  FF.avio_write(pb, reinterpret_cast<const unsigned char*>("0123456789"), 10);
  // Moves back into the ten bytes just written, so "ab" replaces "23" and the tail stays.
  EXPECT_EQ(FF.avio_seek(pb, 2, SEEK_SET), 2);
  FF.avio_write(pb, reinterpret_cast<const unsigned char*>("ab"), 2);
  // Written bytes may wait in the context's buffer until the close, so the file is read back only
  // afterwards.
  CloseMediaIO(&pb);
  EXPECT_EQ(pb, nullptr);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "01ab456789");

  ASSERT_EQ(OpenMediaIO(&pb, url, AVIO_FLAG_READ), 0);
  EXPECT_EQ(FF.avio_size(pb), 10);
  unsigned char buf[4] = {};
  EXPECT_EQ(FF.avio_seek(pb, FF.avio_size(pb) - 3, SEEK_SET), 7);
  // Four bytes are asked for with three left: a short count, not an error.
  EXPECT_EQ(FF.avio_read(pb, buf, 4), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "789");
  CloseMediaIO(&pb);

  // Writing again truncates.
  ASSERT_EQ(OpenMediaIO(&pb, url, AVIO_FLAG_READ_WRITE), 0);
  // One byte over a ten-byte file: a size of 1 shows that opening dropped the old contents.
  FF.avio_write(pb, reinterpret_cast<const unsigned char*>("z"), 1);
  CloseMediaIO(&pb);
  EXPECT_EQ(fs::file_size(file), 1u);
}

TEST_F(UnicodeIOTest, PlainNamesUseTheLibrariesOwnProtocolAndFailCleanly) {
  TLocale loc("C.UTF-8");
  AVFormatContext* ctx = nullptr;
  std::string missing = (dir_ / (kCJK + "-missing.wav")).string();
  EXPECT_EQ(OpenMediaInput(&ctx, FileNameToURL(missing), nullptr, nullptr), AVERROR(ENOENT));
  EXPECT_EQ(ctx, nullptr);
  {
    // The same missing name now takes the wrapped route and must give the same error. The block's
    // end brings C.UTF-8 back.
    TLocale c("C");
    EXPECT_EQ(OpenMediaInput(&ctx, FileNameToURL(missing), nullptr, nullptr), AVERROR(ENOENT));
    EXPECT_EQ(ctx, nullptr);
    // A wrapped file that is no media: opened, refused by the demuxers, closed again.
    fs::path junk = dir_ / (kCJK + ".txt");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the open.
    std::ofstream(junk) << "this is not a video";
    EXPECT_LT(OpenMediaInput(&ctx, FileNameToURL(junk.string()), nullptr, nullptr), 0);
    EXPECT_EQ(ctx, nullptr);
  }
  fs::path file = dir_ / "plain.wav";
  std::ofstream(file, std::ios::binary) << WavBytes(std::vector<int16_t>(800, 1));
  ASSERT_EQ(OpenMediaInput(&ctx, FileNameToURL(file.string()), nullptr, nullptr), 0);
  // libavformat sets this flag when the caller supplies the I/O context; unset, the library opened
  // the file itself.
  EXPECT_FALSE(ctx->flags & AVFMT_FLAG_CUSTOM_IO);
  EXPECT_EQ(std::string(ctx->url), file.string());
  CloseMediaInput(&ctx);
}

TEST_F(UnicodeIOTest, CallersStreamsAreServedThroughOurIO) {
  std::vector<int16_t> samples(2000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 3);
  std::string wav = WavBytes(samples);
  TMemoryStream in(std::vector<uint8_t>(wav.begin(), wav.end()));
  const std::string name = StreamFileName(in, "clip.wav");
  // The number is what ties the name to the living stream object.
  EXPECT_EQ(name, "stream:" + std::to_string(in.Identity()) + ":clip.wav");
  EXPECT_EQ(FileNameToURL(name), name);  // a known protocol name: never wrapped
  ASSERT_TRUE(NeedsCustomIO(name));

  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(OpenMediaInput(&ctx, name, nullptr, nullptr), 0);
  EXPECT_STREQ(ctx->iformat->name, "wav");
  // 44 header bytes and 2000 samples of 2 bytes: 4044.
  EXPECT_EQ(FF.avio_size(ctx->pb), static_cast<int64_t>(wav.size()));
  AVPacket* pkt = FF.av_packet_alloc();
  std::string got;
  while (FF.av_read_frame(ctx, pkt) >= 0) {
    got.append(reinterpret_cast<const char*>(pkt->data), pkt->size);
    FF.av_packet_unref(pkt);
  }
  FF.av_packet_free(&pkt);
  CloseMediaInput(&ctx);
  // Packets carry samples only, so the 44-byte header is skipped.
  EXPECT_EQ(got, wav.substr(44));

  // Writing goes to the stream from its start; the stream outlives the I/O context.
  TMemoryStream out(std::vector<uint8_t>(100, 'q'));  // old contents are replaced, not overlaid
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenMediaIO(&pb, StreamFileName(out, "x"), AVIO_FLAG_WRITE), 0);
  FF.avio_write(pb, reinterpret_cast<const unsigned char*>("abcdef"), 6);
  EXPECT_EQ(FF.avio_seek(pb, 1, SEEK_SET), 1);
  FF.avio_write(pb, reinterpret_cast<const unsigned char*>("Z"), 1);
  CloseMediaIO(&pb);
  // Six bytes remain of the former 100, and the seek to 1 put 'Z' over 'b'.
  EXPECT_EQ(std::string(out.Data().begin(), out.Data().end()), "aZcdef");

  // A name whose stream no longer lives is no stream of ours.
  std::string gone;
  {
    // The stream dies with this block; only its name is kept.
    TMemoryStream temp;
    gone = StreamFileName(temp, "");
  }
  EXPECT_EQ(FindMediaStream(gone), nullptr);
  // An identity that is no number finds nothing either.
  EXPECT_EQ(FindMediaStream("stream:abc:"), nullptr);
  // ctx is null again after the close above, so the open starts afresh.
  EXPECT_LT(OpenMediaInput(&ctx, gone, nullptr, nullptr), 0);
}
