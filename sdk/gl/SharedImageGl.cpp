// The GL side of SharedImage and SharedImageSet: declared in VelkaronLib, defined here so that
// the data model does not depend on the GL library (see SharedImage.h).

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <stdexcept>

namespace Velkaron {

namespace {

std::unique_ptr<MemImage> downloadGlImage(const GlImage& image) {
  if (GL::ContextManager::hasCurrentContext())
    return image.download();
  // Textures are shared between all contexts of the process, so the thread's own context
  // sees the image as well.
  std::unique_ptr<MemImage> result;
  GL::ContextManager::get().runWithOpenGL([&] { result = image.download(); });
  return result;
}

const bool downloadRegistered = (SharedImage::setGlDownload(&downloadGlImage), true);

bool sameLayout(const GlImage& gl, const ImageDescriptor& descriptor) {
  return gl.width() == descriptor.width() && gl.height() == descriptor.height() &&
         gl.slices() == descriptor.slices() && gl.channels() == descriptor.channels() &&
         gl.type() == descriptor.pixelType();
}

}  // namespace

SharedImage::SharedImage(std::shared_ptr<GlImage> image) {
  if (!image)
    throw std::invalid_argument("SharedImage: no GL image");
  m_gl = std::move(image);
  m_glDescriptor = m_gl->descriptor();
  m_glCurrent = true;
  m_memCurrent = false;
}

std::shared_ptr<GlImage> SharedImage::sharedGl() {
  (void)downloadRegistered;
  std::lock_guard lock(m_syncMutex);
  if (!m_gl || !m_glCurrent) {
    // One copy is always current; here it is the memory copy.
    if (m_gl && sameLayout(*m_gl, m_mem->descriptor()))
      m_gl->upload(*m_mem);
    else
      m_gl = std::make_shared<GlImage>(*m_mem);
    m_glCurrent = true;
  }
  const ImageDescriptor& layout = descriptor();
  m_gl->setSpacing(layout.spacing(), layout.isMetric());
  return m_gl;
}

GlImage* SharedImage::gl() {
  return sharedGl().get();
}

GlImage* SharedImageSet::gl(int i) const {
  SharedImage* image = get(i);
  return image ? image->gl() : nullptr;
}

}  // namespace Velkaron
