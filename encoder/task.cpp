#include "encoder/task.h"

#include "avlib/exceptions.h"
#include "avlib/utils.h"

namespace qarv {

TFFmpeg::TFFmpeg(int AMaxFiles)
    : TCustomFFmpeg(AMaxFiles), FDecoders(AMaxFiles), FInputOptions(AMaxFiles), FOutputOptions(AMaxFiles) {}

TFFmpeg::~TFFmpeg() {
  // The engine's threads read the handlers: they end before the handlers go.
  EndRunControl();
  // No event may reach the encoder from a task being destroyed.
  OnProgress = nullptr;
  OnTerminate = nullptr;
  OnPreviewBitmap = nullptr;
  OnAudioHook = nullptr;
  OnInputVideoHook = nullptr;
  OnOutputVideoHook = nullptr;
  // The decoders only adopted the engine's inputs; they go before the engine closes them.
  FDecoders.clear();
}

void TFFmpeg::ReleaseInputDecoders() {
  for (auto& d : FDecoders)
    if (d) d->CloseFile();  // an adopted context is forgotten, never closed
}

TFFDecoder& TFFmpeg::GetInputDecoder(int i) {
  if (!FDecoders.at(i)) FDecoders[i] = std::make_unique<TFFDecoder>();
  return *FDecoders[i];
}

void TFFmpeg::StoreInputOptions(int i, const TInputOptions& AOptions) {
  if (!FInputOptions.at(i)) FInputOptions[i] = std::make_unique<TInputOptions>();
  *FInputOptions[i] = AOptions;
}

void TFFmpeg::StoreOutputOptions(int i, const TOutputOptions& AOptions) {
  if (!FOutputOptions.at(i)) FOutputOptions[i] = std::make_unique<TOutputOptions>();
  *FOutputOptions[i] = AOptions;
}

void TFFmpeg::ResetInputOptionsAt(int i) {
  if (FInputOptions.at(i)) InitInputOptions(*FInputOptions[i]);
}

void TFFmpeg::ResetOutputOptionsAt(int i) {
  if (FOutputOptions.at(i)) InitOutputOptions(*FOutputOptions[i]);
}

void ApplyExtOptions(TCustomFFmpeg& engine, const std::string& text, bool accept_codecs) {
  for (const TOptionLine& line : ParseExtOptions(text)) {
    const std::string name = LowerAscii(line.Name);
    if (name == "newvideo" || name == "newaudio" || name == "newsubtitle" || name == "apre" || name == "vpre" ||
        name == "spre" || name == "vfilters" || name == "vf")
      continue;
    if ((name == "acodec" || name == "vcodec" || name == "scodec" || name == "s") && !accept_codecs) continue;
    engine.ParseOption(name, line.Value);
  }
}

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> task) {
  FList.push_back(std::move(task));
  return Count() - 1;
}

void TFFmpegList::Clear() {
  // First to last, each task gone before the next is touched.
  for (auto& task : FList) task.reset();
  FList.clear();
}

void TFFmpegList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
}

void TFFmpegList::Delete(int index) {
  CheckIndex(index);
  FList.erase(FList.begin() + index);
}

void TFFmpegList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FList[index1], FList[index2]);
}

TFFmpeg& TFFmpegList::Items(int index) const {
  CheckIndex(index);
  return *FList[index];
}

int TFFmpegList::IndexOf(const TFFmpeg* task) const {
  for (int i = 0; i < Count(); ++i)
    if (FList[i].get() == task) return i;
  return -1;
}

// A running task's convert thread updates its hooks after each picture: they are read and
// changed under their lock.
void TFFmpegList::SetPreviewAll(bool on) {
  for (auto& task : FList) {
    std::lock_guard guard(PostHookLock());
    task->SetPostHooks(on ? task->PostHooks.With(phPreview) : task->PostHooks.Without(phPreview));
  }
}

void TFFmpegList::SetPreviewBitmapAll(bool on) {
  for (auto& task : FList) {
    std::lock_guard guard(PostHookLock());
    task->SetPostHooks(on ? task->PostHooks.With(phBitmap) : task->PostHooks.Without(phBitmap));
  }
}

}  // namespace qarv
