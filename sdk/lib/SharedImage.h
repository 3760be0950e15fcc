#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Velkaron {

class Mask;

/// One image of an image set: its pixels, its pose in the world, its name and its mask.
///
/// The pose (`matrix()`) maps image coordinates (millimetres, origin at the image centre,
/// see ImageDescriptor) to world coordinates.
///
/// Today the pixels live in main memory only (`mem()`). A GPU copy will attach here: the
/// image will then hold an optional GL image next to the MemImage, with `gl()` and
/// `setDirtyGl()` marking which copy is current; every pixel access already goes through
/// `mem()` and every change of layout through this class, so that bookkeeping has one home.
class SharedImage {
public:
  /// Throws std::invalid_argument for a null image.
  explicit SharedImage(std::unique_ptr<MemImage> image);
  ~SharedImage();
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  MemImage* mem() { return m_mem.get(); }
  const MemImage* mem() const { return m_mem.get(); }
  /// Replaces the pixels (and with them the descriptor); throws std::invalid_argument for null.
  void setMem(std::unique_ptr<MemImage> image);
  const ImageDescriptor& descriptor() const { return m_mem->descriptor(); }
  int width() const { return descriptor().width(); }
  int height() const { return descriptor().height(); }
  int slices() const { return descriptor().slices(); }
  /// Changes the spacing only (pixels unchanged).
  void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);

  /// Image (millimetres, centred) to world.
  const Eigen::Matrix4d& matrix() const { return m_matrix; }
  void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }

  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  /// The image's mask, or null. Masks are immutable once made and may be shared by images.
  const Mask* mask() const { return m_mask.get(); }
  std::shared_ptr<const Mask> sharedMask() const { return m_mask; }
  void setMask(std::shared_ptr<const Mask> mask) { m_mask = std::move(mask); }

  /// A deep copy of the pixels with the same pose, name and (shared) mask.
  std::unique_ptr<SharedImage> clone() const;

private:
  std::unique_ptr<MemImage> m_mem;
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  std::string m_name;
  std::shared_ptr<const Mask> m_mask;
};

}  // namespace Velkaron
