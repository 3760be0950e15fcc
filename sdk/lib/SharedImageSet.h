#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Flags.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/DataComponentList.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <vector>

namespace Velkaron {

class DataList;
class Deformation;
class GlImage;
class Mask;
class MemImage;

/// An ordered set of images (frames) that belong together: the slices of a 2D sequence, the
/// time steps of a volume, a single volume.
///
/// Beside its frames a set holds, per frame, a timestamp (seconds, docs/sdk.md) and a list of element-wise
/// data components; for the whole set a frame selection with a focus (the current frame),
/// a property block, a list of data components and a modality.
///
/// Frame indices: -1 means the focus frame wherever an index is taken (focusFrame(): a set
/// whose selection has no focus stands on its first selected frame); any other index
/// outside 0 .. size()-1 throws std::out_of_range naming the operation, the index and the
/// frame count. Where a set without frames is asked for its focus frame, the answer is
/// "nothing" (null, an invalid descriptor, the identity pose) rather than an error.
class VELKARON_LIB_EXPORT SharedImageSet : public Data {
public:
  using CloneOptions = ImageSetCloneOption;

  SharedImageSet();
  /// Emits signalDeleted while the set is still whole.
  ~SharedImageSet() override;
  SharedImageSet(const SharedImageSet&) = delete;
  SharedImageSet& operator=(const SharedImageSet&) = delete;

  /// VolumeSet for several 3D frames, Volume for one, ImageSet otherwise (also when empty).
  Kind kind() const override;
  Modality modality() const override { return m_modality; }
  void setModality(Modality modality) { m_modality = modality; }

  // -- frames --------------------------------------------------------------------------
  int size() const { return static_cast<int>(m_frames.size()); }
  /// Appends a frame (null throws std::invalid_argument). The first frame becomes the focus.
  virtual void add(std::shared_ptr<SharedImage> image);
  /// Inserts a frame before `index` (0 .. size()); selection and focus follow their frames.
  virtual void insert(int index, std::shared_ptr<SharedImage> image);
  /// Removes `count` frames from `index`, with their timestamps, components and selection.
  virtual void remove(int index, int count = 1);
  virtual void clear();
  /// Makes room for `frames` frames in all, so that adding that many frames one by one does
  /// not move the frame records again and again (nor leave them room to spare).
  void reserve(int frames) { m_frames.reserve(static_cast<size_t>(std::max(frames, 0))); }
  /// Puts another image in place of frame `index` (its timestamp and components stay).
  void replace(int index, std::shared_ptr<SharedImage> image);

  /// Frame i (-1: the focus frame; null when the set has none).
  SharedImage* get(int i = -1) const;
  std::shared_ptr<SharedImage> shared(int i = -1) const;
  /// The pixels of frame i, or null.
  MemImage* mem(int i = -1) const;
  /// The current GL copy of frame i (SharedImage::gl()), or null when there is no such
  /// frame. Defined in VelkaronGL: code that calls it links VelkaronGL; needs a current
  /// context.
  GlImage* gl(int i = -1) const;
  /// Descriptor of frame i; an invalid descriptor when there is no such frame.
  ImageDescriptor descriptor(int i = -1) const;

  // -- poses ---------------------------------------------------------------------------
  /// Pose of frame i: image coordinates (mm, origin at the image centre) to world. Here the
  /// frame's own matrix; tracked sets compute it from their tracking. Identity for the
  /// focus of an empty set.
  virtual Eigen::Matrix4d matrix(int i = -1) const;
  /// The same pose, named for its direction.
  Eigen::Matrix4d matrixToWorld(int i = -1) const { return matrix(i); }
  /// The inverse pose (world to image).
  Eigen::Matrix4d matrixFromWorld(int i = -1) const;
  /// Sets frame i's own pose and emits signalTransformationChanged.
  void setMatrixToWorld(const Eigen::Matrix4d& matrix, int i = -1);

  /// World box of all frames: the corners of each frame's extent placed by its pose (the
  /// slice extent counts only for frames of several slices). Empty without frames. Cached
  /// until frames are added, removed or replaced or signalTransformationChanged fires;
  /// subclasses that place other things in the world fill the same cache. Not thread-safe.
  virtual Geometry::AlignedBox bounds() const;

  // -- timestamps ----------------------------------------------------------------------
  /// Time of frame i in seconds; NaN when the frame has none.
  double timestamp(int i = -1) const;
  virtual void setTimestamp(double time, int i = -1);
  /// True when the set has frames and every frame has a time.
  bool hasTimestamps() const;

  // -- selection -----------------------------------------------------------------------
  const Selection& selection() const { return m_selection; }
  /// Throws std::out_of_range when an index or the focus lies beyond the frames.
  /// Emits signalSelectionChanged when the selection or the focus changes.
  void setSelection(const Selection& selection);
  /// The focus as the selection holds it: -1 when it has none.
  int focus() const { return m_selection.focus(); }
  void setFocus(int i);
  /// The frame that index -1 stands for, and that views, rulers and fan operations show: the
  /// focus when it is a frame of the set, else the first selected frame, else the first
  /// frame; -1 only for a set without frames.
  int focusFrame() const;
  /// Brings the selection to the form every set handed out by an algorithm or a reader has:
  /// all frames selected when none is, and the first selected frame as the focus when the
  /// focus is not a selected frame. A set without frames stays as it is.
  void completeSelection();
  /// completeSelection() for every image set in `items` (other data are left alone).
  static void completeSelections(const DataList& items);
  /// Emitted whenever the selected frames or the focus change.
  Signal<Data*> signalSelectionChanged;

  // -- masks ---------------------------------------------------------------------------
  /// Mask of frame i, or null.
  const Mask* mask(int i = -1) const;
  /// Gives every frame the mask (null removes the masks).
  void setMask(std::shared_ptr<const Mask> mask);
  /// Gives frame i the mask.
  void setMask(std::shared_ptr<const Mask> mask, int i);

  // -- deformations --------------------------------------------------------------------
  /// The deformation of frame i, or null. Frames may share one. Copies of the set
  /// (clone) carry none: a deformation may refer to the set it was made for.
  std::shared_ptr<Deformation> deformation(int i = -1) const;
  /// Gives frame i the deformation (null removes it); emits signalDeformationChanged with the
  /// frame's image when that changes which deformation the frame has.
  void setDeformation(std::shared_ptr<Deformation> deformation, int i = -1);
  /// A frame got another deformation (or lost its one); carries the frame's image.
  Signal<const SharedImage*> signalDeformationChanged;
  // -- properties and components ---------------------------------------------------------
  Properties& properties() { return m_properties; }
  const Properties& properties() const { return m_properties; }
  DataComponentList& components() { return m_components; }
  const DataComponentList& components() const { return m_components; }
  /// The element-wise components of frame i.
  DataComponentList& elementwiseComponents(int i = -1);
  const DataComponentList& elementwiseComponents(int i = -1) const;

  // -- copies --------------------------------------------------------------------------
  /// A copy of the same dynamic type (createCloneContainer) filled by cloneInternal:
  /// name, modality, properties and components always; frames with their timestamps,
  /// element-wise components, masks and selection unless CloneOptions::NoFrames; the frames
  /// copied deeply unless CloneOptions::ShareFrames.
  std::unique_ptr<SharedImageSet> clone(Flags<CloneOptions> options = {}) const;

protected:
  /// The focus frame's pose; an empty set keeps a matrix of its own.
  Eigen::Matrix4d worldMatrix() const override;
  void setWorldMatrix(const Eigen::Matrix4d& matrix) override;
  /// A new, empty set of the most derived type.
  virtual std::unique_ptr<SharedImageSet> createCloneContainer() const;
  /// Copies this set's content into `copy` (an empty set from createCloneContainer()).
  virtual void cloneInternal(SharedImageSet& copy, Flags<CloneOptions> options) const;

  /// Exchanges the frames of the two sets, each with its time, element-wise components and
  /// mask, and their selections; names, modality, properties and components stay. Both sets
  /// emit signalSelectionChanged and signalTransformationChanged.
  void swapFrames(SharedImageSet& other);

  /// The index of frame i (-1: focus); throws std::out_of_range with the operation's name.
  int frameIndex(const char* operation, int i) const;
  /// frameIndex, but -1 for the focus of an empty set.
  int frameIndexOrNone(const char* operation, int i) const;
  void changeSelection(const Selection& selection);

  /// The bounds cache. A bounds() implementation calls takeBoundsDirty() (true once after
  /// every invalidation) before it recomputes, so that a change during the computation
  /// leaves the cache out of date again.
  bool boundsDirty() const { return m_boundsDirty.load(); }
  void setBoundsDirty() const { m_boundsDirty = true; }
  bool takeBoundsDirty() const { return m_boundsDirty.exchange(false); }
  void setCachedBounds(const Geometry::AlignedBox& box) const { m_bounds = box; }
  const Geometry::AlignedBox& cachedBounds() const { return m_bounds; }

private:
  struct Frame {
    std::shared_ptr<SharedImage> image;
    double timestamp;
    DataComponentList components;
    std::shared_ptr<Deformation> deformation;
  };
  std::vector<Frame> m_frames;
  Selection m_selection;
  Modality m_modality = Modality::None;
  Properties m_properties;
  DataComponentList m_components;
  mutable Geometry::AlignedBox m_bounds;
  // Atomic because poses may change on a producer thread (live tracking) while the data
  // model's thread reads the box; the box itself belongs to the reading thread.
  mutable std::atomic<bool> m_boundsDirty{true};
};

}  // namespace Velkaron
