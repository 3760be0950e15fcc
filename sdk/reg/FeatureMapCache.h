#pragma once

#include "sdk/reg/RegExport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Velkaron {

class MemImage;

/// The feature maps a model made of its last inputs. Describing a CT takes the model seconds,
/// and the same CT is described again and again: a local run after a global search, a second
/// "Compute", the next sweep registered to it. A map is found only for the same model (its
/// configuration and weights, ML::MachineLearningModel::digest()) and an input of the same
/// grid and the same bytes, so what is handed out is what the model gives for that input.
///
/// The maps used last are kept, the one unused longest dropped first, up to `capacityBytes` of
/// inputs and maps together (a CT described at 2 mm takes about 4 MB, a compounded sweep
/// less than 1 MB); an entry larger than that is not kept. Safe to use from several threads.
class VELKARON_REG_EXPORT FeatureMapCache {
public:
  static constexpr size_t capacityBytes = size_t(128) << 20;

  /// The process's cache.
  static FeatureMapCache& instance();

  /// A copy of the map `model` made of `input` (which then counts as the most recent), or null.
  std::unique_ptr<MemImage> find(uint64_t model, const MemImage& input);
  /// Remembers `map` as what `model` made of `input`.
  void insert(uint64_t model, std::unique_ptr<MemImage> input, const MemImage& map);
  void clear();
  size_t size() const;

private:
  struct Entry {
    uint64_t model;
    std::unique_ptr<MemImage> input;
    std::unique_ptr<MemImage> map;
    size_t bytes() const;
  };
  mutable std::mutex m_mutex;
  std::deque<Entry> m_entries;  // the most recent first
};

}  // namespace Velkaron
