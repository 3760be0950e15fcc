/*
 * Keeps an ordered vector of frame records and one selection, and turns the caller's frame index,
 * -1 included, into a vector position through frameIndex() or frameIndexOrNone(). Inserting and
 * removing change the vector first, then mark the bounds dirty, then pass an adjusted copy of the
 * selection to changeSelection(), which signals only a real difference. Pose changes signal
 * signalTransformationChanged, which marks the same bounds dirty, and bounds() rebuilds the box
 * when next asked.
 */
#include "sdk/lib/SharedImageSet.h"

#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Velkaron {

namespace {
// NaN leaves 0.0 usable as a real time. It compares unequal even to itself, so test for it with
// std::isnan.
constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<SharedImage> requireImage(const char* operation, std::shared_ptr<SharedImage> image) {
  // insert() and replace() pass through here, which is why the other methods dereference a frame's
  // image without a null check.
  if (!image)
    throw std::invalid_argument(std::string("SharedImageSet::") + operation + ": no image");
  return image;
}
}  // namespace

SharedImageSet::SharedImageSet() {
  // Whoever emits the signal invalidates the box, so setMatrixToWorld() and subclasses that move
  // frames need no setBoundsDirty() of their own.
  signalTransformationChanged.connect(this, [this](Data*) { setBoundsDirty(); });
}

// Members are destroyed after this body, so receivers can still read frames and selection, but a
// subclass's own part is already gone.
SharedImageSet::~SharedImageSet() { emitDeleted(); }

Data::Kind SharedImageSet::kind() const {
  // The focus frame alone decides between 2D and 3D; the other frames are not looked at.
  const SharedImage* image = get(-1);
  if (!image || image->slices() <= 1)
    return Kind::ImageSet;
  return size() == 1 ? Kind::Volume : Kind::VolumeSet;
}

int SharedImageSet::frameIndex(const char* operation, int i) const {
  if (i == -1) {
    if (const int frame = focusFrame(); frame >= 0)
      return frame;
    throw std::out_of_range(std::string("SharedImageSet::") + operation + ": the set has no frames");
  }
  if (i < 0 || i >= size())
    throw std::out_of_range(std::string("SharedImageSet::") + operation + ": frame " + std::to_string(i) +
                            " out of range (" + std::to_string(size()) + " frames)");
  return i;
}

int SharedImageSet::frameIndexOrNone(const char* operation, int i) const {
  // Only -1 on an empty set is softened; get(0) on an empty set still throws.
  if (i == -1 && size() == 0)
    return -1;
  return frameIndex(operation, i);
}

// -- frames ------------------------------------------------------------------------------

void SharedImageSet::add(std::shared_ptr<SharedImage> image) { insert(size(), std::move(image)); }

void SharedImageSet::insert(int index, std::shared_ptr<SharedImage> image) {
  if (index < 0 || index > size())
    throw std::out_of_range("SharedImageSet::insert: position " + std::to_string(index) + " out of range (" +
                            std::to_string(size()) + " frames)");
  // A null image throws while the record is being built, before the vector or the selection has
  // changed.
  m_frames.insert(m_frames.begin() + index, Frame{requireImage("insert", std::move(image)), kNoTime, {}, nullptr});
  setBoundsDirty();
  Selection s = m_selection;
  s.framesInserted(index, 1);
  // This also gives a focus to a set that had frames but had lost its focus through setFocus(-1).
  if (s.focus() < 0)
    s.setFocus(0);
  changeSelection(s);
}

void SharedImageSet::remove(int index, int count) {
  // With 5 frames, index 3 allows a count of at most 2. Index 5 with count 0 passes and does
  // nothing.
  if (count < 0 || index < 0 || index > size() || count > size() - index)
    throw std::out_of_range("SharedImageSet::remove: frames " + std::to_string(index) + " to " +
                            std::to_string(index + count - 1) + " out of range (" + std::to_string(size()) +
                            " frames)");
  if (count == 0)
    return;
  m_frames.erase(m_frames.begin() + index, m_frames.begin() + index + count);
  setBoundsDirty();
  Selection s = m_selection;
  // size() is already the count after the erase here, so the vector has to shrink before the
  // selection is adjusted.
  s.framesRemoved(index, count, size());
  changeSelection(s);
}

void SharedImageSet::clear() {
  if (!m_frames.empty())
    remove(0, size());
}

void SharedImageSet::replace(int index, std::shared_ptr<SharedImage> image) {
  const int i = frameIndex("replace", index);
  // The frame's deformation stays too, and no signal is emitted; only the bounds are invalidated.
  m_frames[static_cast<size_t>(i)].image = requireImage("replace", std::move(image));
  setBoundsDirty();
}

SharedImage* SharedImageSet::get(int i) const {
  const int k = frameIndexOrNone("get", i);
  // The set keeps ownership; use shared() when the image must outlive its frame.
  return k < 0 ? nullptr : m_frames[static_cast<size_t>(k)].image.get();
}

std::shared_ptr<SharedImage> SharedImageSet::shared(int i) const {
  const int k = frameIndexOrNone("shared", i);
  return k < 0 ? nullptr : m_frames[static_cast<size_t>(k)].image;
}

MemImage* SharedImageSet::mem(int i) const {
  SharedImage* image = get(i);
  return image ? image->mem() : nullptr;
}

ImageDescriptor SharedImageSet::descriptor(int i) const {
  const SharedImage* image = get(i);
  return image ? image->descriptor() : ImageDescriptor();
}

// -- poses -------------------------------------------------------------------------------

Eigen::Matrix4d SharedImageSet::matrix(int i) const {
  const SharedImage* image = get(i);
  return image ? image->matrix() : Eigen::Matrix4d::Identity();
}

// Built on the virtual matrix(), so a subclass that computes its poses gets the matching inverse.
Eigen::Matrix4d SharedImageSet::matrixFromWorld(int i) const { return matrix(i).inverse(); }

void SharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& matrix, int i) {
  // The pose is stored in the image, not in the frame record, so a clone made with ShareFrames
  // works on the same pose.
  m_frames[static_cast<size_t>(frameIndex("setMatrixToWorld", i))].image->setMatrix(matrix);
  signalTransformationChanged.emitSignal(this);
}

Eigen::Matrix4d SharedImageSet::worldMatrix() const { return size() == 0 ? Data::worldMatrix() : matrix(-1); }

void SharedImageSet::setWorldMatrix(const Eigen::Matrix4d& matrix) {
  // The matrix kept by Data counts only while the set is empty; it is not handed to the first
  // frame added. With frames present, only the focus frame moves.
  if (size() == 0)
    Data::setWorldMatrix(matrix);
  else
    setMatrixToWorld(matrix, -1);
}

Geometry::AlignedBox SharedImageSet::bounds() const {
  if (!takeBoundsDirty())
    return m_bounds;
  Geometry::AlignedBox box;
  for (int i = 0; i < size(); ++i) {
    const ImageDescriptor desc = descriptor(i);
    Eigen::Vector3d half = desc.extent() / 2.0;
    // A single slice is treated as flat: an extent of 40 x 30 x 1 mm gives corners at x ±20, y ±15
    // and z 0.
    if (desc.slices() <= 1)
      half.z() = 0.0;
    const Eigen::Matrix4d pose = matrix(i);
    // The three bits of corner choose the signs: 5 is binary 101, giving +x, -y, +z. All eight are
    // needed because a rotated pose can make any of them the outermost.
    for (int corner = 0; corner < 8; ++corner) {
      const Eigen::Vector4d local((corner & 1 ? 1 : -1) * half.x(), (corner & 2 ? 1 : -1) * half.y(),
                                  (corner & 4 ? 1 : -1) * half.z(), 1.0);
      box.addPoint((pose * local).head<3>());
    }
  }
  m_bounds = box;
  return box;
}

// -- timestamps --------------------------------------------------------------------------

double SharedImageSet::timestamp(int i) const { return m_frames[static_cast<size_t>(frameIndex("timestamp", i))].timestamp; }

void SharedImageSet::setTimestamp(double time, int i) {
  // Passing NaN takes the time away again. No signal is emitted.
  m_frames[static_cast<size_t>(frameIndex("setTimestamp", i))].timestamp = time;
}

bool SharedImageSet::hasTimestamps() const {
  // Without this an empty set would fall through the loop and report true.
  if (m_frames.empty())
    return false;
  for (const Frame& f : m_frames)
    if (std::isnan(f.timestamp))
      return false;
  return true;
}

// -- selection ---------------------------------------------------------------------------

void SharedImageSet::setSelection(const Selection& selection) {
  if (selection.lastSelected() >= size())
    throw std::out_of_range("SharedImageSet::setSelection: frame " + std::to_string(selection.lastSelected()) +
                            " selected but the set has " + std::to_string(size()) + " frames");
  // Checked separately because the focus need not be a selected frame. Both checks come before the
  // change, so a throw leaves the old selection in place.
  if (selection.focus() >= size())
    throw std::out_of_range("SharedImageSet::setSelection: focus " + std::to_string(selection.focus()) +
                            " out of range (" + std::to_string(size()) + " frames)");
  changeSelection(selection);
}

void SharedImageSet::setFocus(int i) {
  // Here -1 removes the focus instead of standing for the focus frame.
  if (i < -1 || i >= size())
    throw std::out_of_range("SharedImageSet::setFocus: frame " + std::to_string(i) + " out of range (" +
                            std::to_string(size()) + " frames)");
  Selection s = m_selection;
  s.setFocus(i);
  changeSelection(s);
}

int SharedImageSet::focusFrame() const {
  if (size() == 0)
    return -1;
  if (focus() >= 0 && focus() < size())
    return focus();
  // With 5 frames, no focus and frame 3 the first selected, the result is 3; with nothing selected
  // it is 0.
  const int first = m_selection.firstSelected();
  return first >= 0 && first < size() ? first : 0;
}

void SharedImageSet::completeSelection() {
  if (size() == 0)
    return;
  Selection complete = m_selection;
  // Selecting comes before the focus step, which needs a first selected frame to fall back on.
  // With frames 2 and 3 selected and the focus on 0, the focus moves to 2.
  if (complete.isNone())
    complete.setAll(size());
  if (!complete.isSelected(complete.focus()))
    complete.setFocus(complete.firstSelected());
  setSelection(complete);
}

void SharedImageSet::completeSelections(const DataList& items) {
  for (Data* item : items)
    if (auto* set = dynamic_cast<SharedImageSet*>(item))
      set->completeSelection();
}

// Does no range check, so callers must pass a selection that fits the frames. It stores before it
// signals, so receivers already read the new selection.
void SharedImageSet::changeSelection(const Selection& selection) {
  if (selection == m_selection)
    return;
  m_selection = selection;
  signalSelectionChanged.emitSignal(this);
}

void SharedImageSet::swapFrames(SharedImageSet& other) {
  if (&other == this)
    return;
  std::swap(m_frames, other.m_frames);
  std::swap(m_selection, other.m_selection);
  // Both sets are fully exchanged before either one signals, so a receiver never sees one half of
  // the swap. Deformations move with their frame records, without signalDeformationChanged.
  for (SharedImageSet* set : {this, &other}) {
    // Needed ahead of the selection signal, whose receivers may ask for bounds() before the
    // transformation signal has invalidated them.
    set->setBoundsDirty();
    set->signalSelectionChanged.emitSignal(set);
    set->signalTransformationChanged.emitSignal(set);
  }
}

// -- masks -------------------------------------------------------------------------------

const Mask* SharedImageSet::mask(int i) const {
  const SharedImage* image = get(i);
  return image ? image->mask() : nullptr;
}

void SharedImageSet::setMask(std::shared_ptr<const Mask> mask) {
  // All frames share the one mask object; it is not copied per frame.
  for (Frame& f : m_frames)
    f.image->setMask(mask);
}

void SharedImageSet::setMask(std::shared_ptr<const Mask> mask, int i) {
  m_frames[static_cast<size_t>(frameIndex("setMask", i))].image->setMask(std::move(mask));
}

// -- components --------------------------------------------------------------------------

DataComponentList& SharedImageSet::elementwiseComponents(int i) {
  // The reference points into the frame vector, so adding or removing frames can invalidate it.
  return m_frames[static_cast<size_t>(frameIndex("elementwiseComponents", i))].components;
}

const DataComponentList& SharedImageSet::elementwiseComponents(int i) const {
  return m_frames[static_cast<size_t>(frameIndex("elementwiseComponents", i))].components;
}

// -- copies ------------------------------------------------------------------------------

std::unique_ptr<SharedImageSet> SharedImageSet::clone(Flags<CloneOptions> options) const {
  // A subclass with state of its own overrides createCloneContainer() for the type and
  // cloneInternal() for the content.
  std::unique_ptr<SharedImageSet> copy = createCloneContainer();
  cloneInternal(*copy, options);
  return copy;
}

std::unique_ptr<SharedImageSet> SharedImageSet::createCloneContainer() const {
  return std::make_unique<SharedImageSet>();
}

std::shared_ptr<Deformation> SharedImageSet::deformation(int i) const {
  const int k = frameIndexOrNone("deformation", i);
  return k < 0 ? nullptr : m_frames[static_cast<size_t>(k)].deformation;
}

void SharedImageSet::setDeformation(std::shared_ptr<Deformation> deformation, int i) {
  Frame& frame = m_frames[static_cast<size_t>(frameIndex("setDeformation", i))];
  // Compares pointers, not content: editing a deformation in place and setting it again emits
  // nothing.
  if (frame.deformation == deformation)
    return;
  frame.deformation = std::move(deformation);
  signalDeformationChanged.emitSignal(frame.image.get());
}

void SharedImageSet::cloneInternal(SharedImageSet& copy, Flags<CloneOptions> options) const {
  copy.setName(name());
  copy.m_modality = m_modality;
  copy.m_properties = m_properties;
  copy.m_components = m_components;
  // The selection is left out along with the frames, since its indices would lie beyond an empty
  // set.
  if (options.test(CloneOptions::NoFrames))
    return;
  const bool share = options.test(CloneOptions::ShareFrames);
  copy.m_frames.clear();
  copy.m_frames.reserve(m_frames.size());
  // Frames are written directly, without signals or setBoundsDirty(). That relies on the copy
  // being fresh, with its dirty flag still in its initial true state.
  for (const Frame& f : m_frames)
    copy.m_frames.push_back(
        Frame{share ? f.image : std::shared_ptr<SharedImage>(f.image->clone()), f.timestamp, f.components, nullptr});
  copy.m_selection = m_selection;
}

}  // namespace Velkaron
