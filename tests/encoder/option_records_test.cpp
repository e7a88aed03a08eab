/*
 * Checks the records that hold conversion settings: their reset to defaults, the parsers for
 * option text, numbers and dates, the ordered list of codec defaults, and the copies a task keeps
 * by slot. Most tests need only plain values; the slot test loads the FFmpeg libraries before it
 * creates a task. The date test changes the time zone of the whole process and restores it before
 * it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "avlib/loader.h"
#include "encoder/encoder.h"
#include "encoder/option_records.h"
#include "encoder/task.h"

using namespace qarv;

TEST(OptionRecords, DefaultsMeanNotSet) {
  TOutputOptions o;
  // Fields are changed first so that a reset that did nothing would fail here.
  o.VideoSyncMethod = 5;
  o.Info.Title = "x";
  InitOutputOptions(o);
  // The value for not set differs by field: -1 for some, 0 for AudioSyncMethod, NOPTS for times. A
  // zeroed record is therefore not a reset one.
  EXPECT_EQ(o.VideoSyncMethod, -1);
  EXPECT_EQ(o.AudioSyncMethod, 0);
  EXPECT_EQ(o.MuxDelay, -1.0f);
  EXPECT_EQ(o.MuxPreload, -1.0f);
  EXPECT_EQ(o.NormDefault, ntPAL);
  EXPECT_EQ(o.NormType, ntAuto);
  EXPECT_EQ(o.TargetType, ttIgnore);
  EXPECT_EQ(o.VideoHookBitsPixel, 24);
  EXPECT_EQ(o.Info.TimeStamp, -1.0);
  EXPECT_TRUE(o.Info.Title.empty());
  EXPECT_EQ(o.TimeStart, NOPTS);
  EXPECT_EQ(o.TimeLength, NOPTS);
  TInputOptions i;
  i.ProgramID = 3;
  i.FileName = "a";
  InitInputOptions(i);
  EXPECT_EQ(i.ProgramID, -1);
  EXPECT_EQ(i.TimeStart, NOPTS);
  EXPECT_TRUE(i.FileName.empty());
}

TEST(OptionRecords, ExtOptionsTextSplitsIntoLines) {
  using L = std::vector<TOptionLine>;
  // CR, LF, CRLF and the literal marker each end a line, and only the first equals sign splits
  // name from value. Whitespace is dropped at the ends of the whole text but kept inside it, so "
  // y " survives, and a blank line in the middle yields an empty pair.
  const struct {
    const char* text;
    L lines;
  } cases[] = {
      {"qscale=4\r\n", L{{"qscale", "4"}}},
      {"a=1<CRLF>b=2", L{{"a", "1"}, {"b", "2"}}},
      {"a=1\rb=2\nc=3\r\nd=4", L{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"a=b=c", L{{"a", "b=c"}}},
      {"newvideo", L{{"newvideo", ""}}},
      {"  x= y \r\n\r\nz=\t", L{{"x", " y "}, {"", ""}, {"z", ""}}},
      {"a=1<crlf>b", L{{"a", "1<crlf>b"}}},  // the marker is case-sensitive
      {"", L{}},
      {" \r\n\t", L{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseExtOptions(c.text), c.lines) << c.text;
  // Only A to Z change; the bytes of a non-ASCII letter pass through untouched.
  EXPECT_EQ(LowerAscii("TimeStart-ÄB"), "timestart-Äb");
}

TEST(OptionRecords, WholeNumbers) {
  // Both hex prefixes and leading spaces are accepted, but the rest of the text must be digits to
  // its end. One past INT64_MAX is refused, not clamped.
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {{"123", true, 123},        {"-5", true, -5},           {"+7", true, 7},
               {"$ff", true, 255},        {"0x10", true, 16},         {"  42", true, 42},
               {"9223372036854775807", true, INT64_MAX},
               {"-9223372036854775808", true, INT64_MIN},
               {"9223372036854775808", false, 0}, {"12a", false, 0}, {"", false, 0}, {"0x", false, 0},
               {"1.5", false, 0}};
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryParseInt64(c.text, v), c.ok) << c.text;
    // The output is compared only on success, so its content after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(OptionRecords, DateTimeToUnixUTC) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string old = saved ? saved : "";
  // The input counts days in local time, with 25569 as 1970-01-01. For the summer row, 45488.5 -
  // 25569 is 19919.5 days or 1721044800 s, less the two hours of offset.
  const struct {
    const char* tz;
    double d;
    int64_t unix_time;
  } cases[] = {
      {"UTC0", 25569.0, 0},
      {"UTC0", 25569.5, 43200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 25569.0, -3600},          // winter: one hour ahead of UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 45488.5, 1721037600},      // 2024-07-15 12:00 summer time, 10:00 UTC
      {"UTC0", 25569.0 + 0.4 / 86400.0, 0},                     // to the nearest second
      {"UTC0", 25569.0 + 0.6 / 86400.0, 1},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // EXPECT rather than ASSERT: a failing row must not return before the time zone is restored.
    EXPECT_EQ(DateTimeToUnixUTC(c.d), c.unix_time) << c.tz << " " << c.d;
  }
  if (saved) ::setenv("TZ", old.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  // The two clock readings are taken separately and one is rounded, hence the tolerance of two
  // seconds.
  EXPECT_NEAR(DateTimeToUnixUTC(NowAsDateTime()), std::time(nullptr), 2);
}

TEST(OptionRecords, CodecDefaultsList) {
  TCodecDefaults list;
  list.Set("def_vcodec", "libx264");
  // Append keeps entries with the same name side by side; Take below removes them one at a time,
  // oldest first.
  list.Append("vcodec", "mpeg4");
  list.Append("vcodec", "h263");
  EXPECT_EQ(list.Get("def_vcodec"), "libx264");
  EXPECT_EQ(list.Get("def_acodec"), "");
  list.Set("def_vcodec", "");  // an empty value removes the entry
  EXPECT_EQ(list.Lines().size(), 2u);
  std::string v;
  ASSERT_TRUE(list.Take("vcodec", v));
  EXPECT_EQ(v, "mpeg4");
  ASSERT_TRUE(list.Take("vcodec", v));
  EXPECT_EQ(v, "h263");
  EXPECT_FALSE(list.Take("vcodec", v));
}

// A task's stored copies: resetting a slot that was never stored leaves it empty; resetting a
// stored one keeps the same record, back at its defaults.
TEST(OptionRecords, ResettingTaskSlots) {
  ASSERT_TRUE(TFFEncoder().LoadAVLib("")) << FFLoader().LastErrMsg();
  const struct {
    const char* name;
    bool output;
    bool stored;
  } cases[] = {{"input never stored", false, false}, {"input stored", false, true},
               {"output never stored", true, false}, {"output stored", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFFmpeg task(4);
    TInputOptions in;
    in.FileName = "a.avi";
    in.TimeStart = 5;
    in.ProgramID = 2;
    in.ExtOptions = "vcodec=h264";
    TOutputOptions out;
    out.FileName = "b.mp4";
    out.VideoSyncMethod = 3;
    out.Info.Title = "t";
    out.Join = true;
    out.VideoHookBitsPixel = 32;
    if (c.stored) {
      // Slot 2 is filled while the lower ones stay empty, so slots need not be stored in order.
      if (c.output) task.StoreOutputOptions(2, out); else task.StoreInputOptions(2, in);
    }
    // The address is noted before the reset, to tell a record cleared in place from one that was
    // replaced.
    const void* before = c.output ? static_cast<const void*>(task.OutputOptionsAt(2)) : task.InputOptionsAt(2);
    if (c.output) task.ResetOutputOptionsAt(2); else task.ResetInputOptionsAt(2);
    if (!c.stored) {
      EXPECT_EQ(task.InputOptionsAt(2), nullptr);
      EXPECT_EQ(task.OutputOptionsAt(2), nullptr);
      continue;
    }
    if (c.output) {
      const TOutputOptions* o = task.OutputOptionsAt(2);
      // An ASSERT would leave the whole test; this way the remaining rows still run.
      if (!o) {
        ADD_FAILURE() << "the stored record was freed";
        continue;
      }
      EXPECT_EQ(o, before);  // the same allocation
      EXPECT_TRUE(o->FileName.empty());
      EXPECT_EQ(o->VideoSyncMethod, -1);
      EXPECT_TRUE(o->Info.Title.empty());
      EXPECT_FALSE(o->Join);
      EXPECT_EQ(o->VideoHookBitsPixel, 24);
      // Inputs and outputs with the same index are separate slots, so storing one must not create
      // the other.
      EXPECT_EQ(task.InputOptionsAt(2), nullptr);
    } else {
      const TInputOptions* i = task.InputOptionsAt(2);
      if (!i) {
        ADD_FAILURE() << "the stored record was freed";
        continue;
      }
      EXPECT_EQ(i, before);
      EXPECT_TRUE(i->FileName.empty());
      EXPECT_EQ(i->TimeStart, NOPTS);
      EXPECT_EQ(i->ProgramID, -1);
      EXPECT_TRUE(i->ExtOptions.empty());
      EXPECT_EQ(task.OutputOptionsAt(2), nullptr);
    }
    // The other slots are untouched.
    EXPECT_EQ(task.InputOptionsAt(1), nullptr);
    EXPECT_EQ(task.OutputOptionsAt(3), nullptr);
  }
}
