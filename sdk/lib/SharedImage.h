#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <string>

namespace Velkaron {

class GlImage;
class Mask;

namespace Detail {
/// Deletes a SharedImage's memory copy unless the image only views it (SharedImage::view).
struct VELKARON_LIB_EXPORT MemOwnership {
  MemOwnership() = default;
  MemOwnership(std::default_delete<MemImage>) {}  // owning images convert implicitly
  void operator()(MemImage* image) const {
    if (owns)
      delete image;
  }
  bool owns = true;
};
}  // namespace Detail

/// One image of an image set: its pixels, its pose in the world, its name and its mask.
///
/// The pose (`matrix()`) maps image coordinates (millimetres, origin at the image centre,
/// see ImageDescriptor) to world coordinates.
///
/// Two copies of the pixels. The image holds a copy in main memory (`mem()`), a copy on the
/// GPU (`gl()`, a GlImage), or both, and knows which of them is current:
/// - `mem()` gives the memory copy, downloading the GL copy first when that one is newer;
/// - `gl()` gives the GL copy, uploading the memory copy first when that one is newer;
/// - who writes pixels says so afterwards: `setDirtyGl()` after rendering into the GL copy,
///   `setDirtyMem()` after writing into the memory copy (`setMem()` does it by itself).
/// Reading either copy never invalidates the other, so a GL copy whose texture was replaced
/// (GlImage::swapTexID) keeps serving until the memory copy is declared newer.
///
/// The GL side lives in VelkaronGL, which VelkaronLib does not link: the image keeps the GL
/// copy as an opaque slot, and the operations that touch it (`SharedImage(shared_ptr<GlImage>)`,
/// `gl()`, `sharedGl()`) are defined in VelkaronGL (sdk/gl/SharedImageGl.cpp); code that calls
/// them links VelkaronGL. Downloading for `mem()` goes through a function that VelkaronGL
/// registers when it loads; an image can only have a GL copy once VelkaronGL is loaded.
///
/// Not thread-safe, except that concurrent `mem()` calls on one image download only once.
class VELKARON_LIB_EXPORT SharedImage {
public:
  /// Throws std::invalid_argument for a null image.
  explicit SharedImage(std::unique_ptr<MemImage> image);
  /// An image whose pixels are on the GPU only (the GL copy is current, the memory copy is
  /// made on the first `mem()`); the descriptor is the GL image's (size, type, channels,
  /// spacing). Throws std::invalid_argument for null. Defined in VelkaronGL.
  explicit SharedImage(std::shared_ptr<GlImage> image);
  /// An image that works on `image`'s pixels without owning them: writes through mem()
  /// change `image`. The caller keeps `image` alive, and its buffer unreplaced, while the
  /// view lives. setMem() makes the view an ordinary owning image.
  static std::unique_ptr<SharedImage> view(MemImage& image);
  ~SharedImage();
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  /// The current pixels in main memory. When the GL copy is the newer one it is downloaded
  /// first (with the thread's own GL context when none is current); throws
  /// std::runtime_error when that fails.
  MemImage* mem();
  const MemImage* mem() const;
  /// Replaces the pixels (and with them the descriptor); the GL copy is out of date from now
  /// on. Throws std::invalid_argument for null.
  void setMem(std::unique_ptr<MemImage> image);
  /// Makes the pixels (and the descriptor) a copy of `image`'s: copied into the present
  /// buffer when type, channels and dimensions are the same, else into a new one. The GL copy is out of date from
  /// now on.
  void update(const MemImage& image);
  const ImageDescriptor& descriptor() const { return m_mem ? m_mem->descriptor() : m_glDescriptor; }
  int width() const { return descriptor().width(); }
  int height() const { return descriptor().height(); }
  int slices() const { return descriptor().slices(); }
  /// Changes the spacing only (pixels unchanged).
  void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);

  /// Image (millimetres, centred) to world.
  const Eigen::Matrix4d& matrix() const { return m_matrix; }
  /// Image millimetres to texture coordinates of this image's GL copy: the inverse of
  /// ImageDescriptor::textureToImageMatrix of its descriptor.
  Eigen::Matrix4d imageToTextureMatrix() const;
  /// World to texture coordinates of the GL copy: imageToTextureMatrix() times the inverse
  /// pose. A texture coordinate outside 0..1 lies outside the image.
  Eigen::Matrix4d worldToTextureMatrix() const;
  /// Texture coordinates of the GL copy to world: the inverse of worldToTextureMatrix().
  Eigen::Matrix4d textureToWorldMatrix() const;
  void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }

  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  /// The image's mask, or null. Masks are immutable once made and may be shared by images.
  const Mask* mask() const { return m_mask.get(); }
  std::shared_ptr<const Mask> sharedMask() const { return m_mask; }
  void setMask(std::shared_ptr<const Mask> mask) { m_mask = std::move(mask); }

  /// A deep copy of the pixels (of the memory copy, downloaded first when needed) with the
  /// same pose, name and (shared) mask; the copy has no GL copy.
  std::unique_ptr<SharedImage> clone() const;

  // -- the GL copy (defined in VelkaronGL) ---------------------------------------------
  /// The current GL copy, made or refreshed from the memory copy when that one is newer (or
  /// when the memory image's layout changed); its spacing follows the descriptor. Needs a
  /// current GL context; throws what GlImage throws (std::invalid_argument for pixel types
  /// without a texture format, std::runtime_error without a context).
  GlImage* gl();
  /// The same GL copy, shared (another SharedImage may be built on it without copying).
  std::shared_ptr<GlImage> sharedGl();
  /// Declares the GL copy the newest (after rendering into it): the next `mem()` downloads.
  /// Throws std::logic_error when the image has no GL copy.
  void setDirtyGl();
  /// Declares the memory copy the newest (after writing its pixels): the next `gl()` uploads.
  /// Throws std::logic_error when the image has no memory copy.
  void setDirtyMem();
  /// Whether a GL copy exists, and whether each copy is current.
  bool hasGl() const { return m_gl != nullptr; }
  bool isGlCurrent() const { return m_gl && m_glCurrent; }
  bool isMemCurrent() const { return m_mem && m_memCurrent; }

  /// Set once by VelkaronGL when it loads: downloads a GL image into a new memory image.
  using GlDownload = std::unique_ptr<MemImage> (*)(const GlImage&);
  static void setGlDownload(GlDownload download);

private:
  /// Makes the memory copy current (download when the GL copy is newer).
  void syncMem() const;

  SharedImage() = default;

  mutable std::unique_ptr<MemImage, Detail::MemOwnership> m_mem;
  std::shared_ptr<GlImage> m_gl;
  ImageDescriptor m_glDescriptor;  // the layout while there is no memory copy
  mutable bool m_memCurrent = true;
  bool m_glCurrent = false;
  mutable std::mutex m_syncMutex;
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  std::string m_name;
  std::shared_ptr<const Mask> m_mask;
};

}  // namespace Velkaron
