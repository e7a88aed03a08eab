// A task: one engine with the bookkeeping the encoder keeps for it, and the list of tasks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "avlib/component.h"
#include "decoder/ff_decoder.h"
#include "encoder/option_records.h"
#include "engine/ffmpeg.h"

namespace qarv {

// Hands the name=value lines of an extra-options text to the engine's ParseOption. Lines that
// the output side handles itself are skipped; codec and size lines only reach ParseOption when
// `accept_codecs` (the input side).
void ApplyExtOptions(TCustomFFmpeg& engine, const std::string& text, bool accept_codecs);

class TFFmpeg : public TCustomFFmpeg {
public:
  explicit TFFmpeg(int AMaxFiles);
  ~TFFmpeg() override;

  // The probe decoder of input slot i, made on first use.
  TFFDecoder& GetInputDecoder(int i);
  // The decoders forget the inputs they adopted: the engine closes its inputs when a run ends.
  void ReleaseInputDecoders();
  // Keeps a copy of the record given for input (output) slot i.
  void StoreInputOptions(int i, const TInputOptions& AOptions);
  void StoreOutputOptions(int i, const TOutputOptions& AOptions);
  // Sets a stored record back to its defaults; a slot never stored stays empty.
  void ResetInputOptionsAt(int i);
  void ResetOutputOptionsAt(int i);
  const TInputOptions* InputOptionsAt(int i) const { return FInputOptions.at(i).get(); }
  const TOutputOptions* OutputOptionsAt(int i) const { return FOutputOptions.at(i).get(); }

  TFFBaseComponent* FParent = nullptr;

private:
  std::vector<std::unique_ptr<TFFDecoder>> FDecoders;
  std::vector<std::unique_ptr<TInputOptions>> FInputOptions;
  std::vector<std::unique_ptr<TOutputOptions>> FOutputOptions;
};

// The encoder's tasks in order; a task's position is its task index. The list owns them.
class TFFmpegList {
public:
  ~TFFmpegList() { Clear(); }
  int Add(std::unique_ptr<TFFmpeg> task);
  void Clear();
  void Delete(int index);
  void Exchange(int index1, int index2);
  // Raises EListError for an index outside the list.
  TFFmpeg& Items(int index) const;
  int IndexOf(const TFFmpeg* task) const;
  int Count() const { return static_cast<int>(FList.size()); }
  void SetPreviewAll(bool on);
  void SetPreviewBitmapAll(bool on);

private:
  void CheckIndex(int index) const;
  std::vector<std::unique_ptr<TFFmpeg>> FList;
};

}  // namespace qarv
