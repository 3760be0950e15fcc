/*
 * Keeps model outputs in a list ordered by last use, guarded by a mutex: find() moves a hit to the
 * front, and insert() drops entries from the back.
 */
#include "sdk/reg/FeatureMapCache.h"

#include "sdk/lib/MemImage.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Velkaron {

namespace {

bool sameImage(const MemImage& a, const MemImage& b) {
  // Descriptor and size are compared first, so that memcmp stays within both buffers.
  return a.descriptor() == b.descriptor() && a.byteSize() == b.byteSize() &&
         std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

}  // namespace

size_t FeatureMapCache::Entry::bytes() const { return input->byteSize() + map->byteSize(); }

FeatureMapCache& FeatureMapCache::instance() {
  static FeatureMapCache cache;
  return cache;
}

std::unique_ptr<MemImage> FeatureMapCache::find(uint64_t model, const MemImage& input) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
    if (it->model == model && sameImage(*it->input, input)) {
      std::rotate(m_entries.begin(), it, std::next(it));
      // Cloned under the lock, since another thread's insert() may drop the entry once it is
      // released.
      return m_entries.front().map->clone();
    }
  return nullptr;
}

void FeatureMapCache::insert(uint64_t model, std::unique_ptr<MemImage> input, const MemImage& map) {
  // Without this, the loop at the end would empty the whole cache, the new entry included.
  if (input->byteSize() + map.byteSize() > capacityBytes)
    return;
  Entry entry{model, std::move(input), map.clone()};
  std::lock_guard lock(m_mutex);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
    if (it->model == model && sameImage(*it->input, *entry.input)) {
      m_entries.erase(it);
      break;
    }
  m_entries.push_front(std::move(entry));
  size_t total = 0;
  for (const Entry& kept : m_entries)
    total += kept.bytes();
  // With entries of 60, 50 and 40 MiB, newest first, losing the last brings the total from 150 to
  // 110.
  while (total > capacityBytes) {
    total -= m_entries.back().bytes();
    m_entries.pop_back();
  }
}

void FeatureMapCache::clear() {
  std::lock_guard lock(m_mutex);
  m_entries.clear();
}

size_t FeatureMapCache::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

}  // namespace Velkaron
