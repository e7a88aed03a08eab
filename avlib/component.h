// Common base of the media components (encoder, decoder, log router).
#pragma once

namespace qarv {

class TFFBaseComponent {
public:
  TFFBaseComponent() = default;
  virtual ~TFFBaseComponent() = default;
  TFFBaseComponent(const TFFBaseComponent&) = delete;
  TFFBaseComponent& operator=(const TFFBaseComponent&) = delete;
};

}  // namespace qarv
