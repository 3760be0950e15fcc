/*
 * Keeps the data shown on a plane, a cached renderer for each, and the plane's pose and size.
 * Changes to the list, pose or extents return early when nothing differs and otherwise emit
 * signalChanged once the new state is stored. Rendering walks the list in order and takes
 * renderers from the cache, which the factory fills on first request; deleted data leave both the
 * list and the cache.
 */
#include "sdk/gl/GlSlice.h"

#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlSliceRenderer.h"
#include "sdk/gl/RendererFactory.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Velkaron {

GlSlice::GlSlice() = default;

GlSlice::~GlSlice() = default;

void GlSlice::setData(const std::vector<Entry>& entries) {
  std::vector<Entry> kept;
  for (const Entry& entry : entries)
    if (entry.first && entry.second)
      kept.push_back(entry);
  if (kept == m_entries)
    return;
  // Data no longer listed lose their connection and their renderer; data whose options alone
  // changed keep both.
  for (const Entry& old : m_entries)
    if (std::none_of(kept.begin(), kept.end(), [&](const Entry& e) { return e.first == old.first; })) {
      old.first->signalDeleted.disconnect(this);
      m_renderers.erase(old.first);
    }
  // contains still searches the old list here, so data already connected are not connected again.
  // This has to run before the list is replaced.
  for (const Entry& entry : kept)
    if (!contains(entry.first))
      entry.first->signalDeleted.connect(this, [this](Data* deleted) { forget(deleted); });
  m_entries = std::move(kept);
  signalChanged.emitSignal(this);
}

bool GlSlice::contains(const Data* data) const {
  return std::any_of(m_entries.begin(), m_entries.end(), [data](const Entry& e) { return e.first == data; });
}

DisplayOptions2d* GlSlice::displayOptions(const Data* data) const {
  for (const Entry& entry : m_entries)
    if (entry.first == data)
      return entry.second;
  return nullptr;
}

// The data is being deleted, so its pointer serves only as a key and is not dereferenced.
void GlSlice::forget(Data* data) {
  m_renderers.erase(data);
  std::erase_if(m_entries, [data](const Entry& e) { return e.first == data; });
  signalChanged.emitSignal(this);
}

void GlSlice::setMatrix(const Eigen::Matrix4d& matrix) {
  if (matrix == m_matrix)
    return;
  m_matrix = matrix;
  signalChanged.emitSignal(this);
}

void GlSlice::setHalfExtents(double halfWidth, double halfHeight) {
  if (halfWidth == m_halfWidth && halfHeight == m_halfHeight)
    return;
  m_halfWidth = halfWidth;
  m_halfHeight = halfHeight;
  signalChanged.emitSignal(this);
}

double GlSlice::sliceDistance() const {
  for (const Entry& entry : m_entries)
    if (const auto* set = dynamic_cast<const SharedImageSet*>(entry.first); set && set->size() > 0) {
      const double smallest = set->descriptor(-1).spacing().minCoeff();
      // A set without a positive smallest spacing is passed over for the next one in the list.
      if (smallest > 0.0)
        return smallest;
    }
  return 1.0;
}

void GlSlice::setNextSlice(int steps) {
  if (steps == 0)
    return;
  Eigen::Matrix4d moved = m_matrix;
  // With a slice distance of 0.5 mm, -3 steps shift the origin 1.5 mm against the normal; the
  // rotation stays as it is.
  moved.block<3, 1>(0, 3) += slice().normal() * (steps * sliceDistance());
  setMatrix(moved);
}

GlSliceRenderer* GlSlice::renderer(const Data& data) {
  auto it = m_renderers.find(&data);
  // A null from the factory is stored too, so it is not asked again for data that nothing draws.
  if (it == m_renderers.end())
    it = m_renderers.emplace(&data, RendererFactory::createRenderer(data)).first;
  return it->second.get();
}

std::vector<GlSliceRenderer*> GlSlice::renderers() {
  std::vector<GlSliceRenderer*> found;
  for (const Entry& entry : m_entries)
    if (GlSliceRenderer* drawing = renderer(*entry.first))
      found.push_back(drawing);
  return found;
}

Eigen::Matrix4d GlSlice::defaultPose(const Data& data, Slice::AnatomicalPlane plane) {
  GlSliceRenderer* drawing = renderer(data);
  return drawing ? drawing->defaultPose(data, plane) : Slice::planePose(plane);
}

void GlSlice::render(const GL::ViewState& view, double blendFactor, int blendingMode) {
  render(view, slice(), blendFactor, blendingMode);
}

void GlSlice::render(const GL::ViewState& view, const Slice& plane, double blendFactor, int blendingMode,
                     const Data* skipped) {
  const std::vector<Entry> entries = m_entries;  // a renderer may change the list
  // The index counts skipped entries as well: when the first is skipped, the second still gets the
  // blend factor and is blended over what the caller drew.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == skipped)
      continue;
    GlSliceRenderer* drawing = renderer(*entries[i].first);
    if (!drawing)
      continue;
    // Works on a copy so that the entry's own options keep their alpha. An alpha of 0.8 with a
    // factor of 0.5 draws at 0.4.
    DisplayOptions2d options = *entries[i].second;
    if (i == 1 && blendingMode == Blend)
      options.setAlpha(options.alpha() * std::clamp(blendFactor, 0.0, 1.0));
    drawing->render(view, plane, *entries[i].first, options, i > 0);
  }
}

}  // namespace Velkaron
