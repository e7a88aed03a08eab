// Growing the engine's arrays by element count, with the limits and messages of the option
// state: a count that could not be addressed is refused before anything is allocated.
#pragma once

#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "avlib/exceptions.h"

namespace qarv {

// Grows `array` from `count` to `wanted` elements, the new ones value-initialised (zero), and
// stores the new count. A wanted count not above the current one changes nothing.
template <typename T>
void GrowArray(std::vector<T>& array, int& count, int64_t wanted) {
  if (wanted <= count) return;
  if (wanted >= INT_MAX / static_cast<int64_t>(sizeof(T))) throw Exception("Array too big.");
  try {
    array.resize(static_cast<size_t>(count));
    array.resize(static_cast<size_t>(wanted));
  } catch (const std::bad_alloc&) {
    throw Exception("Could not alloc buffer.");
  }
  count = static_cast<int>(wanted);
}

// The same for an array whose size is its count.
template <typename T>
void GrowArray(std::vector<T>& array, int64_t wanted) {
  int count = static_cast<int>(array.size());
  GrowArray(array, count, wanted);
}

}  // namespace qarv
