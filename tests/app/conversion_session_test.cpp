// One conversion from the probed input to its outcome: what the session reports, on which
// thread, and what it leaves on the player for each way a conversion can end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/conversion_session.h"
#include "app/input_probe.h"
#include "app/output_check.h"
#include "avlib/main_thread.h"
#include "tests/app/fake_system.h"
#include "tests/engine/conversion_support.h"
#include "tests/fixtures/failing_fs.h"
#include "tests/fixtures/long_clip.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

class SessionTest : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TFFDecoder().LoadAVLib("")); }
  void SetUp() override {
    ASSERT_TRUE(decoder_.LoadAVLib(""));
    fs::create_directories(temp_.Path() / "player/Video");
  }
  std::string Player() const { return (temp_.Path() / "player").string() + "/"; }
  fs::path Video() const { return temp_.Path() / "player/Video"; }
  TProbedInput Probe(const std::string& path) {
    TProbeResult r = ProbeInput(decoder_, path);
    EXPECT_TRUE(r) << r.Message;
    return r ? *r.Input : TProbedInput{};
  }
  // A clip long enough to be caught while it converts.
  std::string LongClip() {
    const std::string path = temp_ / "long.mkv";
    std::string error;
    EXPECT_TRUE(fixtures::MakeLongClip(path, error)) << error;
    return path;
  }

  // What a front end sees of one session: its reports and the threads they came on.
  struct TSeen {
    int progress = 0;
    int ended = 0;
    bool all_on_main_thread = true;
    TSessionOutcome outcome;
  };
  static void Listen(TConversionSession& s, TSeen& seen) {
    s.OnProgress = [&](const TProgressInfo&) {
      ++seen.progress;
      seen.all_on_main_thread = seen.all_on_main_thread && IsMainThread();
    };
    s.OnEnded = [&](const TSessionOutcome& o) {
      ++seen.ended;
      seen.all_on_main_thread = seen.all_on_main_thread && IsMainThread();
      seen.outcome = o;
    };
  }
  static bool WaitFor(const std::function<bool()>& done, int seconds = 120) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) WaitPendingMessages(std::chrono::milliseconds(10));
    return done();
  }

  fixtures::TTempFolder temp_{"session"};
  TFFDecoder decoder_;
};

}  // namespace

TEST_F(SessionTest, ProbeReadsTheInputOnceOrSaysWhyNot) {
  std::ofstream(temp_ / "notes.txt") << "not a video";
  fs::create_directory(temp_.Path() / "folder");
  const struct {
    std::string path;
    TInputRefusal refusal;
  } cases[] = {
      {fixtures::FixturePath("mp4_h264_aac"), TInputRefusal::None},
      {fixtures::FixturePath("mp3_audio_only"), TInputRefusal::NoVideo},
      {temp_ / "notes.txt", TInputRefusal::NotMedia},
      {temp_ / "gone.mp4", TInputRefusal::Unreadable},
      {temp_ / "folder", TInputRefusal::Unreadable},
      {"", TInputRefusal::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TProbeResult r = ProbeInput(decoder_, c.path);
    EXPECT_EQ(r.Refusal, c.refusal) << r.Message;
    EXPECT_EQ(static_cast<bool>(r), c.refusal == TInputRefusal::None);
    if (!r) {
      EXPECT_NE(r.Message.find(c.path), std::string::npos) << r.Message;
    }
    EXPECT_EQ(decoder_.FileHandle(), nullptr);  // nothing is left open between two actions
  }
  const TProbedInput in = Probe(fixtures::FixturePath("mp4_h264_aac"));
  EXPECT_EQ(in.Path, fixtures::FixturePath("mp4_h264_aac"));
  EXPECT_NE(in.Container.find("mp4"), std::string::npos) << in.Container;
  EXPECT_EQ(in.Video.Width, 320);
  EXPECT_EQ(in.Video.Height, 240);
  EXPECT_TRUE(in.HasAudio);
  EXPECT_EQ(in.AudioSampleRate, 44100);
  EXPECT_NEAR(in.Duration, 2000000, 100000);
}

// A finished conversion: progress and the end reach the main thread, the end once; the file stays,
// under a free name, and reads back as the job's video.
TEST_F(SessionTest, FinishedConversionIsReportedOnTheMainThreadAndStays) {
  std::ofstream(Video() / "h264_aac.mp4") << "taken";
  TConversionSession session(Player());
  TSeen seen;
  Listen(session, seen);
  ASSERT_TRUE(session.Start(Probe(fixtures::FixturePath("mp4_h264_aac")))) << session.Outcome().Message;
  EXPECT_TRUE(session.Running());
  ASSERT_TRUE(WaitFor([&] { return seen.ended > 0; }));
  WaitPendingMessages(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.ended, 1);
  EXPECT_TRUE(seen.all_on_main_thread);
  EXPECT_FALSE(session.Running());
  EXPECT_EQ(seen.outcome.End, TSessionEnd::Finished) << seen.outcome.Message;
  EXPECT_TRUE(seen.outcome.OutputKept);
  EXPECT_EQ(seen.outcome.OutFile, (Video() / "h264_aac(1).mp4").string());
  EXPECT_EQ(session.Outcome().OutFile, seen.outcome.OutFile);
  EXPECT_TRUE(CheckWrittenFile(decoder_, session.Job())) << CheckWrittenFile(decoder_, session.Job()).Why;
  std::ifstream taken(Video() / "h264_aac.mp4");
  std::string text;
  taken >> text;
  EXPECT_EQ(text, "taken");  // nothing overwritten
  taken.close();
  // The session lives on with the window, but holds nothing of the player open: it can be ejected.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    EXPECT_EQ(target.rfind(Player(), 0), std::string::npos) << target;
  }
}

// Each way a conversion is stopped: what the outcome says and what stays on the player.
TEST_F(SessionTest, StoppedConversionsEndAsTheirStopSays) {
  const std::string clip = LongClip();
  test_support::TFakeSystem sys;
  const std::string device = sys.AddPartition("sdb", true, "Orvan Q3");
  const struct {
    const char* what;
    TSessionEnd end;
    bool kept;
  } cases[] = {
      {"cancel", TSessionEnd::Cancelled, false},
      {"unplug", TSessionEnd::Unplugged, true},  // what was written plays up to the stop
      {"destroyed", TSessionEnd::Cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string point = sys.Mount(device, "Orvan Q3");
    fs::create_directories(fs::path(point) / "Video");
    auto session = std::make_unique<TConversionSession>(point + "/", sys.Paths());
    EXPECT_EQ(session->PlayerMount(), point);
    TSeen seen;
    Listen(*session, seen);
    ASSERT_TRUE(session->Start(Probe(clip)));
    const std::string out = session->Job().OutFile;  // hidden while it is written
    EXPECT_EQ(fs::path(out).filename().string().rfind(".qarv-", 0), 0u) << out;
    ASSERT_TRUE(WaitFor([&] { return seen.progress > 0 && fs::exists(out) && fs::file_size(out) > 0; }));
    if (c.end == TSessionEnd::Unplugged) {
      EXPECT_FALSE(session->MountChanged({{}, {"/media/elsewhere"}}));  // another drive
      sys.Unmount(point);
      EXPECT_TRUE(session->MountChanged({{}, {point}}));
      EXPECT_TRUE(session->PlayerGone());
    } else if (std::string(c.what) == "cancel") {
      session->Stop(TSessionEnd::Cancelled);
    } else {
      session.reset();  // a window closed mid-conversion
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return seen.ended > 0; }));
    EXPECT_EQ(seen.ended, 1);
    EXPECT_EQ(seen.outcome.End, c.end);
    EXPECT_EQ(seen.outcome.OutputKept, c.kept);
    EXPECT_FALSE(fs::exists(out));
    if (c.kept) {
      // Kept under the name a video has, not as a hidden leftover, and playable up to the stop.
      EXPECT_EQ(seen.outcome.OutFile, point + "/Video/long.mp4");
      TFFDecoder part;
      ASSERT_TRUE(part.LoadFile(seen.outcome.OutFile));
      EXPECT_TRUE(part.Decode(-1));
    } else {
      EXPECT_TRUE(fs::is_empty(fs::path(point) / "Video"));
    }
    session.reset();
    fs::remove_all(point);
    sys.Unmount(point);
  }
}

// The player went away and nobody said so yet (the watcher is slow, or absent): the mount table
// decides at the end, and the outcome is the unplug, not a failure to write.
TEST_F(SessionTest, APlayerGoneUnnoticedStillEndsAsUnplugged) {
  test_support::TFakeSystem sys;
  const std::string point = sys.Mount(sys.AddPartition("sdb", true, "Orvan Q3"), "Orvan Q3");
  fs::create_directories(fs::path(point) / "Video");
  TConversionSession session(point + "/", sys.Paths());
  ASSERT_TRUE(session.Start(Probe(fixtures::FixturePath("mp4_h264_aac"))));
  sys.Unmount(point);
  const TSessionOutcome& outcome = session.Wait();
  EXPECT_EQ(outcome.End, TSessionEnd::Unplugged);
  EXPECT_TRUE(outcome.OutputKept);
}

// Conversions that fail say why and leave nothing behind; one that cannot even start reports
// nothing later.
TEST_F(SessionTest, FailuresAreTypedAndLeaveNothing) {
  {
    fs::remove(Video());  // nowhere to write: refused before anything starts
    TConversionSession session(Player());
    TSeen seen;
    Listen(session, seen);
    EXPECT_FALSE(session.Start(Probe(fixtures::FixturePath("mp4_h264_aac"))));
    EXPECT_EQ(session.Outcome().End, TSessionEnd::Failed);
    EXPECT_EQ(session.Outcome().Failure, TFailure::OutputRefused);
    EXPECT_EQ(session.Outcome().Message, "the player's Video folder is gone");
    WaitPendingMessages(std::chrono::milliseconds(100));
    EXPECT_EQ(seen.ended, 0);
    EXPECT_FALSE(fs::exists(Video()));
    fs::create_directories(Video());
  }
  {
    // The file went away between the drop and the start.
    const std::string copy = temp_ / "gone.mp4";
    fs::copy_file(fixtures::FixturePath("mp4_h264_aac"), copy);
    const TProbedInput in = Probe(copy);
    fs::remove(copy);
    TConversionSession session(Player());
    TSeen seen;
    Listen(session, seen);
    EXPECT_FALSE(session.Start(in));
    EXPECT_FALSE(session.Running());
    EXPECT_EQ(session.Outcome().End, TSessionEnd::Failed);
    EXPECT_EQ(session.Outcome().Failure, TFailure::Input);
    EXPECT_NE(session.Outcome().Message.find("gone.mp4"), std::string::npos) << session.Outcome().Message;
    WaitPendingMessages(std::chrono::milliseconds(100));
    EXPECT_EQ(seen.ended, 0);
    EXPECT_TRUE(fs::is_empty(Video()));
  }
}

// The read-back check on files that are not what the job wrote: cut short, of another length,
// of another codec or size.
TEST_F(SessionTest, WrittenFileCheckFindsWhatIsWrong) {
  TConversionSession session(Player());
  ASSERT_TRUE(session.Start(Probe(fixtures::FixturePath("mp4_h264_aac"))));
  ASSERT_EQ(session.Wait().End, TSessionEnd::Finished) << session.Outcome().Message;
  const TConversionJob good = session.Job();
  ASSERT_TRUE(CheckWrittenFile(decoder_, good, 2000000)) << CheckWrittenFile(decoder_, good).Why;

  TConversionJob cut = good;
  cut.OutFile = temp_ / "cut.mp4";
  fs::copy_file(good.OutFile, cut.OutFile);
  fs::resize_file(cut.OutFile, fs::file_size(cut.OutFile) / 2);
  TConversionJob longer = good;
  longer.ExpectedDuration += 2000000;
  TConversionJob other_codec = good;
  other_codec.OutFile = fixtures::FixturePath("mp4_h264_aac");
  TConversionJob other_size = good;
  other_size.Width = 640;
  TConversionJob unknown_length = good;
  unknown_length.ExpectedDuration = -1;
  TConversionJob said_shorter = good;  // as pieces joined into one program stream say
  said_shorter.ExpectedDuration -= 1500000;
  const struct {
    const char* what;
    const TConversionJob& job;
    int64_t written_us;
    bool kept, whole;
    const char* says;
  } cases[] = {
      {"cut", cut, 2000000, false, true, "does not read back"},
      {"shorter than written", good, 4000000, false, true, "where 4.0 s were written"},
      {"input longer than it gave", longer, 2000000, true, false, "gives 2.0 s of the 4.0 s"},
      {"other codec", other_codec, 0, false, true, "h264"},
      {"other size", other_size, 0, false, true, "360x240 where 640x240"},
      {"unknown length", unknown_length, 0, true, true, ""},
      {"more than the input said", said_shorter, 2000000, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TWrittenCheck check = CheckWrittenFile(decoder_, c.job, c.written_us);
    EXPECT_EQ(check.PlayerKept, c.kept) << check.Why;
    EXPECT_EQ(check.InputWhole, c.whole) << check.Why;
    if (*c.says) {
      EXPECT_NE(check.Why.find(c.says), std::string::npos) << check.Why;
    } else {
      EXPECT_EQ(check.Why, "");
    }
  }
}

// A player that takes the bytes but fails to confirm them, or cuts the file at its close: the
// conversion is no success, says why, and leaves nothing.
TEST_F(SessionTest, PlayerThatDoesNotKeepTheFileFailsTheConversion) {
  if (std::string why = fixtures::TFailingMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const TProbedInput input = Probe(fixtures::FixturePath("mp4_h264_aac"));
  const struct {
    const char* option;
    TFailure failure;
    const char* says;
  } cases[] = {
      {"--fail-fsync=EIO", TFailure::NotSaved, "an input/output error"},
      {"--fail-fsync=ENOSPC", TFailure::PlayerFull, "the player is full"},
      {"--fail-fsync=EDQUOT", TFailure::PlayerFull, "quota"},
      {"--fail-fsyncdir=EIO", TFailure::NotSaved, "the folder"},
      {"--cut-on-close", TFailure::NotSaved, "does not read back"},
      // Lost on the way: the read-back reads the medium, not what this computer still holds.
      {"--drop-writes", TFailure::NotSaved, "is no longer on the player"},
      {"--max-file-size=20000", TFailure::NotSaved, "the largest size a file can have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    fixtures::TTempFolder backing("backing"), point("player");
    fs::create_directories(backing.Path() / "Video");
    fixtures::TFailingMount mount(fixtures::TFailingMount::DefaultProgram(), backing.Path(), point.Path(), {c.option});
    ASSERT_TRUE(mount.Mounted()) << mount.Error();
    TConversionSession session(mount.MountPoint() + "/");
    EXPECT_EQ(session.PlayerMount(), mount.MountPoint());
    ASSERT_TRUE(session.Start(input));
    const TSessionOutcome& outcome = session.Wait();
    EXPECT_EQ(outcome.End, TSessionEnd::Failed);
    EXPECT_EQ(outcome.Failure, c.failure);
    EXPECT_NE(outcome.Message.find(c.says), std::string::npos) << outcome.Message;
    EXPECT_FALSE(outcome.OutputKept);
    EXPECT_TRUE(fs::is_empty(backing.Path() / "Video"));
  }
  // The same file system without a fault: the conversion holds.
  fixtures::TTempFolder backing("backing"), point("player");
  fs::create_directories(backing.Path() / "Video");
  fixtures::TFailingMount mount(fixtures::TFailingMount::DefaultProgram(), backing.Path(), point.Path());
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  TConversionSession session(mount.MountPoint() + "/");
  ASSERT_TRUE(session.Start(input));
  EXPECT_EQ(session.Wait().End, TSessionEnd::Finished) << session.Outcome().Message;
  EXPECT_TRUE(fs::exists(backing.Path() / "Video/h264_aac.mp4"));
}

// A FAT32 player: names it refuses are made storable, names are taken whatever their case, and
// the file is written under a hidden name and keeps nothing else behind.
TEST_F(SessionTest, FatPlayerGetsNamesItCanStore) {
  if (std::string why = fixtures::TFailingMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  fixtures::TTempFolder backing("backing"), point("player"), sources("sources");
  fs::create_directories(backing.Path() / "Video");
  std::ofstream(backing.Path() / "Video/CLIP.MP4") << "theirs";
  fixtures::TFailingMount mount(fixtures::TFailingMount::DefaultProgram(), backing.Path(), point.Path(), {"--fat"});
  ASSERT_TRUE(mount.Mounted()) << mount.Error();
  const struct {
    std::string source, stored;
  } cases[] = {
      {"Episode 1: Pilot.mp4", "Episode 1\uFF1A Pilot.mp4"},
      {"say \"hi\" <now>.mp4", "say \uFF02hi\uFF02 \uFF1Cnow\uFF1E.mp4"},
      {"caf\xe9 | bar?.mp4", "caf\u00e9 \uFF5C bar\uFF1F.mp4"},
      {"clip.mp4", "clip(1).mp4"},  // CLIP.MP4 is the same name on FAT
  };
  std::set<std::string> expected = {"CLIP.MP4"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const fs::path src = sources.Path() / c.source;
    fs::copy_file(fixtures::FixturePath("mp4_h264_aac"), src);
    TConversionSession session(mount.MountPoint() + "/");
    ASSERT_TRUE(session.Start(Probe(src.string()))) << session.Outcome().Message;
    const TSessionOutcome& outcome = session.Wait();
    EXPECT_EQ(outcome.End, TSessionEnd::Finished) << outcome.Message;
    EXPECT_EQ(outcome.OutFile, mount.MountPoint() + "/Video/" + c.stored);
    expected.insert(c.stored);
  }
  std::set<std::string> stored;
  for (const auto& e : fs::directory_iterator(backing.Path() / "Video")) stored.insert(e.path().filename().string());
  EXPECT_EQ(stored, expected);
}

// Two conversions of videos of one name, started together: each gets a name of its own, and
// both files are whole.
TEST_F(SessionTest, ConversionsStartedTogetherNeverShareAName) {
  fixtures::TTempFolder x("x"), y("y");
  fs::copy_file(fixtures::FixturePath("mp4_h264_aac"), x.Path() / "clip.mp4");
  fs::copy_file(fixtures::FixturePath("mkv_h264_vorbis"), y.Path() / "clip.mkv");
  TConversionSession first(Player()), second(Player());
  ASSERT_TRUE(first.Start(Probe(x / "clip.mp4")));
  ASSERT_TRUE(second.Start(Probe(y / "clip.mkv")));
  const TSessionOutcome a = first.Wait(), b = second.Wait();
  ASSERT_EQ(a.End, TSessionEnd::Finished) << a.Message;
  ASSERT_EQ(b.End, TSessionEnd::Finished) << b.Message;
  EXPECT_EQ((std::set<std::string>{a.OutFile, b.OutFile}),
            (std::set<std::string>{(Video() / "clip.mp4").string(), (Video() / "clip(1).mp4").string()}));
  EXPECT_TRUE(CheckWrittenFile(decoder_, first.Job())) << CheckWrittenFile(decoder_, first.Job()).Why;
  EXPECT_TRUE(CheckWrittenFile(decoder_, second.Job())) << CheckWrittenFile(decoder_, second.Job()).Why;
}

// A video written in parts: each part starts at a key picture of the input and is a whole video
// of its own under its part's name, and together they hold every picture once, in order, with
// their sound.
TEST_F(SessionTest, PartsHoldEveryPictureOnceEachAWholeVideo) {
  fixtures::TClipSpec spec;
  spec.path = (temp_.Path() / "film.mp4").string();
  spec.video_codec = "libx264";
  spec.audio_codec = "aac";
  spec.width = 720;  // 3:2, so that the frame numbers' band stays at the top of the picture
  spec.height = 480;
  spec.frame_rate = {25, 1};
  spec.duration = 6;
  spec.gop_size = 25;  // a key picture every second
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  const TProbedInput input = Probe(spec.path);
  const std::vector<TPart> parts = PlanParts(decoder_, input, 3);
  ASSERT_EQ(parts.size(), 3u);
  const int64_t starts[] = {0, 2000000, 4000000};
  std::vector<int> shown;
  double sound = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    // The key pictures are where the thirds are planned: the parts start there.
    EXPECT_NEAR(static_cast<double>(parts[i].Start), static_cast<double>(starts[i]), 1000);
    EXPECT_EQ(parts[i].Number, static_cast<int>(i) + 1);
    TConversionSession session(Player());
    session.SetPart(parts[i]);
    ASSERT_TRUE(session.Start(input)) << session.Outcome().Message;
    const TSessionOutcome& outcome = session.Wait();
    ASSERT_EQ(outcome.End, TSessionEnd::Finished) << outcome.Message;
    EXPECT_EQ(outcome.OutFile, (Video() / ("film part " + std::to_string(i + 1) + ".mp4")).string());
    const std::vector<int> numbers = testing_support::ShownFrameNumbers(outcome.OutFile);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), static_cast<int>(i) * 50);  // a part starts with its own first picture
    shown.insert(shown.end(), numbers.begin(), numbers.end());
    const testing_support::TFileFacts facts = testing_support::ReadBack(outcome.OutFile);
    const testing_support::TStreamFacts* audio = facts.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(facts.decode_errors, 0);
    sound += audio->duration;
  }
  std::vector<int> every(150);
  for (int n = 0; n < 150; ++n) every[n] = n;
  EXPECT_EQ(shown, every);
  EXPECT_NEAR(sound, 6.0, 0.1);

  // One part, the whole, where no split is asked for or the length is unknown.
  EXPECT_EQ(PlanParts(decoder_, input, 1).size(), 1u);
  TProbedInput unknown = input;
  unknown.Duration = -1;
  const std::vector<TPart> whole = PlanParts(decoder_, unknown, 3);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Number, 0);
}
