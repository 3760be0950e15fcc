/*
 * Adds sweeps to slice and 3D views and takes them out again, keeping for each sweep a record of
 * the views it was added to. show() makes the record on first use and subscribes to the sweep's
 * deletion; hide() takes the sweep out of one view but keeps the record, so a later show() reuses
 * the same 3D renderer. The record's view set decides whether show(), hide() and
 * createDisplayOptionsWidget() act on a view, so it has to be updated together with the view
 * itself.
 */
#include "us/display/SweepDisplayHandler.h"

#include "sdk/core/Log.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DisplayOptions2dWidget.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/gui/ImageView2D.h"
#include "us/display/GlSweep3D.h"
#include "us/display/SweepDisplayOptions3dWidget.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Velkaron::US {

namespace {

constexpr const char* kSweepDisplayHandlerCategory = "US.SweepDisplayHandler";

// Null when the view draws into something other than a GlVolumeView; callers use the result as
// their test for a 3D view.
GlVolumeView* volumeViewOf(GUI::View& view) {
  return dynamic_cast<GlVolumeView*>(view.glView());
}

/// Replaces the slice's list by one without `data`; true when something was removed.
bool removeFromSlice(GlSlice& slice, const Data* data) {
  std::vector<GlSlice::Entry> entries = slice.data();
  const size_t before = entries.size();
  std::erase_if(entries, [data](const GlSlice::Entry& e) { return e.first == data; });
  if (entries.size() == before)
    return false;
  // The list edited above is a copy, so the slice changes only here, and not at all when nothing
  // was removed.
  slice.setData(entries);
  return true;
}

/// Appends (data, options) unless the slice holds `data`; true when appended.
bool appendToSlice(GlSlice& slice, Data* data, DisplayOptions2d& options) {
  if (slice.contains(data))
    return false;
  std::vector<GlSlice::Entry> entries = slice.data();
  // The entry holds the address of `options`, not a copy, so the options must live as long as the
  // slice lists the data.
  entries.emplace_back(data, &options);
  slice.setData(entries);
  return true;
}

}  // namespace

SweepDisplayHandler::SweepDisplayHandler() {
  m_records.max_load_factor(1.0f);
}

SweepDisplayHandler::~SweepDisplayHandler() {
  // Views that still hold a renderer must not draw it after this.
  for (auto& [sweep, record] : m_records)
    if (record.renderer3d)
      for (GUI::View* view : record.views)
        if (GlVolumeView* volumeView = volumeViewOf(*view))
          volumeView->removeObject(record.renderer3d.get());
}

bool SweepDisplayHandler::handlesType(const Data* data) const {
  // Null data fails the cast too and is refused without a log line, like data of another type.
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data);
  if (!sweep || sweep->size() < 1)
    return false;
  if (sweep->kind() == Data::Kind::VolumeSet) {
    Log::warning(kSweepDisplayHandlerCategory,
                 "SweepDisplayHandler does not handle volumetric sweep containers (VOLUMESET).");
    return false;
  }
  return true;
}

bool SweepDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const {
  if (!data)
    return false;
  return dynamic_cast<const GUI::SliceView*>(&view) || dynamic_cast<const GlVolumeView*>(view.glView());
}

void SweepDisplayHandler::show(Data* data, GUI::View& view) {
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
  if (!sweep)
    return;
  auto found = m_records.find(sweep);
  if (found == m_records.end()) {
    found = m_records.emplace(sweep, DisplayInfo{}).first;
    // Connected only when the record is new, so showing a sweep in several views still leaves one
    // connection.
    sweep->signalDeleted.connect(this, [this](Data* deleted) { onSweepDeleted(deleted); });
  }
  DisplayInfo& record = found->second;
  if (record.views.count(&view))
    return;
  if (auto* sliceView = dynamic_cast<GUI::SliceView*>(&view)) {
    // A 2D view keeps options of its own per data; other slice views draw with the sweep's.
    auto* view2D = dynamic_cast<ImageView2D*>(&view);
    DisplayOptions2d& options =
        view2D ? view2D->displayOptions(sweep) : *sweep->components().getOrCreate<DisplayOptions2d>();
    // The view is recorded only if this call appended the entry. If the slice already held the
    // sweep, the view stays out of the set and hide() will leave that entry alone.
    if (appendToSlice(sliceView->slice(), sweep, options))
      record.views.insert(&view);
  } else if (GlVolumeView* volumeView = volumeViewOf(view)) {
    if (!record.renderer3d) {
      record.renderer3d = std::make_unique<GlSweep3D>();
      record.renderer3d->sweeps = {sweep};
    }
    volumeView->addObject(record.renderer3d.get());
    record.views.insert(&view);
    // Only a warning: the sweep has been added and recorded by now, so hide() works on it as
    // usual.
    if (sweep->selection().selectedIndices().empty())
      Log::warning(kSweepDisplayHandlerCategory, "Sweep '" + sweep->name() +
                                                     "' was added to a 3D view but will not be visible due to an "
                                                     "empty Selection.");
  }
}

void SweepDisplayHandler::hide(Data* data, GUI::View& view) {
  const auto found = m_records.find(data);
  if (found == m_records.end() || !found->second.views.count(&view))
    return;
  DisplayInfo& record = found->second;
  if (auto* sliceView = dynamic_cast<GUI::SliceView*>(&view)) {
    if (removeFromSlice(sliceView->slice(), data))
      record.views.erase(&view);
  } else if (GlVolumeView* volumeView = volumeViewOf(view)) {
    // The renderer exists here, because show() makes it before it records a 3D view. It is kept
    // after the removal, since other 3D views may be drawing it.
    volumeView->removeObject(record.renderer3d.get());
    record.views.erase(&view);
  }
}

// Only forgets the pointer in the records and takes nothing out of the view. Afterwards neither
// the destructor nor onSweepDeleted() can reach the dying view.
void SweepDisplayHandler::onViewDeleted(GUI::View& view) {
  for (auto& [sweep, record] : m_records)
    record.views.erase(&view);
}

void SweepDisplayHandler::onSweepDeleted(const Data* data) {
  const auto found = m_records.find(data);
  if (found == m_records.end())
    return;
  // The 3D views give the renderer back before it is destroyed with the record.
  if (found->second.renderer3d)
    for (GUI::View* view : found->second.views)
      if (GlVolumeView* volumeView = volumeViewOf(*view))
        volumeView->removeObject(found->second.renderer3d.get());
  m_records.erase(found);
}

// The pointer stays valid while other sweeps are added, since a rehash of the map does not move
// its elements; it dangles once this sweep is deleted.
const SweepDisplayHandler::DisplayInfo* SweepDisplayHandler::displayInfo(const Data* sweep) const {
  const auto found = m_records.find(sweep);
  return found == m_records.end() ? nullptr : &found->second;
}

QWidget* SweepDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const {
  const auto found = m_records.find(data);
  if (found == m_records.end() || !found->second.views.count(&view))
    return nullptr;
  if (auto* view2D = dynamic_cast<ImageView2D*>(&view)) {
    auto* widget = new DisplayOptions2dWidget(&display, &view, nullptr);
    widget->setDisplayOptions(&view2D->displayOptions(data), data);
    return widget;
  }
  if (volumeViewOf(view))
    return new SweepDisplayOptions3dWidget(dynamic_cast<UltrasoundSweep*>(data), &display, &view);
  return nullptr;
}

}  // namespace Velkaron::US
