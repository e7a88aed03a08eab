/*
 * Turns a duration into consecutive stretches: first a rising list of start times, moved to
 * indexed key pictures where possible, then one part per start, each ending where the next begins.
 */
#include "app/output_parts.h"

namespace qarv {

std::vector<TPart> PlanParts(TFFDecoder& decoder, const TProbedInput& input, int count) {
  const int64_t duration = input.Duration;
  std::vector<int64_t> starts{0};
  if (count > 1 && duration > 0) {
    const bool indexed = decoder.LoadFile(input.Path, input.ForceFormat);
    for (int k = 1; k < count; ++k) {
      const int64_t planned = duration * k / count;
      int64_t at = indexed ? decoder.IndexedKeyBefore(planned) : AV_NOPTS_VALUE;
      // No key picture after the last start (one for the whole film): cut where planned.
      if (at == AV_NOPTS_VALUE || at <= starts.back()) at = planned;
      // Starts must rise strictly, so a repeated one is dropped: 2 microseconds in 3 parts plans 0
      // and 1, leaving two parts.
      if (at > starts.back()) starts.push_back(at);
    }
    if (indexed) decoder.CloseFile();
  }
  std::vector<TPart> parts;
  for (size_t i = 0; i < starts.size(); ++i) {
    TPart p;
    // Counted from the starts kept, which can be fewer than `count`.
    p.Count = static_cast<int>(starts.size());
    p.Number = p.Count > 1 ? static_cast<int>(i) + 1 : 0;
    p.Start = starts[i];
    p.Length = (i + 1 < starts.size() ? starts[i + 1] : duration) - starts[i];
    if (duration <= 0) p.Length = -1;
    parts.push_back(p);
  }
  return parts;
}

}  // namespace qarv
