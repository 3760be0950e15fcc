/*
 * Manages an image's memory copy and the flags that say whether it or the GL copy is current.
 * Writers set the flags, and mem() downloads through a registered function when the memory copy is
 * missing or stale. The transforms combine the pose with the descriptor's extent.
 */
#include "sdk/lib/SharedImage.h"

#include "sdk/lib/Mask.h"

#include <Eigen/LU>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace Velkaron {

namespace {

std::atomic<SharedImage::GlDownload> g_glDownload{nullptr};

}  // namespace

SharedImage::SharedImage(std::unique_ptr<MemImage> image) { setMem(std::move(image)); }

std::unique_ptr<SharedImage> SharedImage::view(MemImage& image) {
  std::unique_ptr<SharedImage> viewing(new SharedImage());
  viewing->m_mem = std::unique_ptr<MemImage, Detail::MemOwnership>(&image, Detail::MemOwnership{});
  // With owns cleared, destroying or replacing m_mem leaves the caller's image alive.
  viewing->m_mem.get_deleter().owns = false;
  return viewing;
}

SharedImage::~SharedImage() = default;

void SharedImage::setGlDownload(GlDownload download) { g_glDownload = download; }

void SharedImage::syncMem() const {
  std::lock_guard lock(m_syncMutex);
  // Checked under the lock, so a second concurrent caller finds the first one's download and
  // returns.
  if (m_mem && m_memCurrent)
    return;
  const GlDownload download = g_glDownload.load();
  if (!m_gl || !download)
    throw std::runtime_error("SharedImage: the pixels are on the GPU and the GL library cannot download them");
  std::unique_ptr<MemImage> fresh = download(*m_gl);
  if (!fresh)
    throw std::runtime_error("SharedImage: downloading the GL copy failed");
  // Taken before m_mem is replaced, so a spacing set while the pixels were only on the GPU
  // survives the download.
  const ImageDescriptor& layout = descriptor();
  fresh->setSpacing(layout.spacing(), layout.isMetric());
  // Frees the previous memory copy if it was owned; pointers from earlier mem() calls then dangle.
  m_mem = std::move(fresh);
  m_memCurrent = true;
}

MemImage* SharedImage::mem() {
  syncMem();
  return m_mem.get();
}

const MemImage* SharedImage::mem() const {
  syncMem();
  return m_mem.get();
}

void SharedImage::setMem(std::unique_ptr<MemImage> image) {
  if (!image)
    throw std::invalid_argument("SharedImage: no image");
  std::lock_guard lock(m_syncMutex);
  // Assigning from a plain unique_ptr also replaces the deleter, which turns a view into an owning
  // image.
  m_mem = std::move(image);
  m_memCurrent = true;
  m_glCurrent = false;
}

Eigen::Matrix4d SharedImage::imageToTextureMatrix() const {
  // Diagonal with a translation: inverted exactly, also for spacings far from 1.
  const Eigen::Vector3d size = descriptor().extent();
  // Computes x / extent + 0.5 per axis: for an extent of 200 mm, -100 maps to 0 and 100 to 1.
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.diagonal().head<3>() = size.cwiseInverse();
  m.block<3, 1>(0, 3) = Eigen::Vector3d::Constant(0.5);
  return m;
}

void SharedImage::update(const MemImage& image) {
  {
    std::lock_guard lock(m_syncMutex);
    const ImageDescriptor& d = image.descriptor();
    if (m_mem && m_mem->pixelType() == d.pixelType() && m_mem->channels() == d.channels() &&
        m_mem->descriptor().dimensions() == d.dimensions()) {
      // Reusing the buffer keeps mem() pointers valid and lets a view write through to the image
      // it shows.
      std::memcpy(m_mem->data(), image.data(), image.byteSize());
      m_mem->setSpacing(d.spacing(), d.isMetric());
      m_memCurrent = true;
      m_glCurrent = false;
      return;
    }
  }
  // Runs after the scope above has released the mutex, because setMem() locks it again and it is
  // not recursive.
  setMem(image.clone());
}

Eigen::Matrix4d SharedImage::worldToTextureMatrix() const {
  return imageToTextureMatrix() * m_matrix.inverse();
}

Eigen::Matrix4d SharedImage::textureToWorldMatrix() const {
  return m_matrix * descriptor().textureToImageMatrix();
}

void SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric) {
  if (m_mem)
    m_mem->setSpacing(spacing, isMetric);
  // Kept in step even with a memory copy present, as descriptor() falls back to it without one.
  m_glDescriptor.setSpacing(spacing, isMetric);
}

void SharedImage::setDirtyGl() {
  if (!m_gl)
    throw std::logic_error("SharedImage::setDirtyGl: the image has no GL copy");
  std::lock_guard lock(m_syncMutex);
  m_glCurrent = true;
  m_memCurrent = false;
}

void SharedImage::setDirtyMem() {
  if (!m_mem)
    throw std::logic_error("SharedImage::setDirtyMem: the image has no memory copy");
  std::lock_guard lock(m_syncMutex);
  m_memCurrent = true;
  m_glCurrent = false;
}

std::unique_ptr<SharedImage> SharedImage::clone() const {
  // The copied pixels go through the owning constructor, so cloning a view yields an independent
  // image.
  auto copy = std::make_unique<SharedImage>(mem()->clone());
  copy->m_matrix = m_matrix;
  copy->m_name = m_name;
  copy->m_mask = m_mask;
  return copy;
}

}  // namespace Velkaron
