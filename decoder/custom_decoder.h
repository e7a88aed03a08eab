// The probe decoder's base: opens one media file at a time and describes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avlib/component.h"
#include "avlib/ffmpeg.h"
#include "avlib/loader.h"
#include "decoder/stream_info.h"

namespace qarv {

class TCustomDecoder : public TFFBaseComponent {
public:
  TCustomDecoder();
  ~TCustomDecoder() override;

  bool LoadAVLib(const std::string& path);
  bool AVLibLoaded() const;
  void UnloadAVLib();

  // Opens `AFileName` (a UTF-8 path, any characters), detecting its format unless
  // `AFormatName` names one. False with LastErrMsg set when it cannot be opened.
  bool LoadFile(const std::string& AFileName, const std::string& AFormatName = "");
  virtual void CloseFile();

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);

  AVFormatContext* FileHandle() const { return FFileHandle; }
  // Adopts a context opened elsewhere; it is described but never closed, sought or decoded.
  virtual void SetFileHandle(AVFormatContext* Value);

  std::string FileName() const;
  std::string FormatName() const;
  std::string FormatLongName() const;
  int64_t FileSize() const { return FFileSize; }
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }

  TFileStreamInfo FileStreamInfo();
  TVideoStreamInfo FirstVideoStreamInfo();
  TAudioStreamInfo FirstAudioStreamInfo();
  TSubtitleStreamInfo FirstSubtitleStreamInfo();
  // A negative index means the first stream of that kind. False (and the record reset) on failure.
  bool GetVideoStreamInfo(int AStreamIndex, TVideoStreamInfo& AInfo);
  bool GetAudioStreamInfo(int AStreamIndex, TAudioStreamInfo& AInfo);
  bool GetSubtitleStreamInfo(int AStreamIndex, TSubtitleStreamInfo& AInfo);

  // Multi-line description of the open file, each line ended by CR LF.
  std::string FileInfoText();

  const std::string& ForceFormat() const { return FForceFormat; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }

protected:
  virtual void UpdateStreamInfo();
  // Logs `text` at the library level `level` and, unless it is a debug trace, keeps it as
  // LastErrMsg.
  void ReportMessage(int level, const std::string& text);
  // Raises Exception when a library the decoder needs is not loaded.
  void CheckLibAV() const;
  std::string DumpStreamFormat(int i) const;
  // Resolves a stream of `type` (negative: `first`) and checks it; the index, or -1 after
  // reporting why.
  int CheckStreamQuery(int AStreamIndex, AVMediaType type, int first, const char* kind);

  AVFormatContext* FFileHandle = nullptr;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;

private:
  bool IsStreamOfType(int AStreamIndex, AVMediaType type);
  void CloseContext();
};

}  // namespace qarv
