#include "sdk/gui/ImageView2D.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

namespace Velkaron {

namespace {

/// The frame's middle slice as RGBA bytes: grey from the smallest to the largest value of
/// one-channel frames (0..255 as they are for 8-bit ones), colour frames channel by channel.
std::vector<unsigned char> displayPixels(const MemImage& image) {
  const int w = image.width();
  const int h = image.height();
  const int z = image.slices() / 2;
  const int channels = image.channels();
  const bool bytes = image.pixelType() == PixelType::UByte;
  double low = 0.0;
  double high = 255.0;
  if (!bytes) {
    low = std::numeric_limits<double>::infinity();
    high = -low;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < std::min(channels, 3); ++c) {
          const double v = image.valueAsDouble(x, y, z, c);
          if (std::isfinite(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
          }
        }
    if (!(high > low)) {
      low = std::isfinite(low) ? low - 0.5 : 0.0;
      high = low + 1.0;
    }
  }
  const double scale = 255.0 / (high - low);
  auto toByte = [&](double v) {
    return static_cast<unsigned char>(std::clamp(std::isfinite(v) ? (v - low) * scale : 0.0, 0.0, 255.0) + 0.5);
  };
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* out = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      if (channels >= 3) {
        for (int c = 0; c < 3; ++c)
          out[c] = toByte(image.valueAsDouble(x, y, z, c));
      } else {
        out[0] = out[1] = out[2] = toByte(image.valueAsDouble(x, y, z, 0));
      }
      out[3] = 255;
    }
  return rgba;
}

}  // namespace

ImageView2D::ImageView2D(QWidget* parent) : GlView(parent) {}

ImageView2D::~ImageView2D() {
  // The texture is a GL object: delete it with a context current where one can be had.
  if (!m_texture)
    return;
  try {
    GL::ContextManager::get().runWithOpenGL([this] { m_texture.reset(); });
  } catch (const std::exception&) {
    m_texture.reset();
  }
}

int ImageView2D::viewType() const {
  return SliceView2D;
}

void ImageView2D::setImageSet(SharedImageSet* set) {
  if (set == m_set)
    return;
  if (m_set) {
    m_set->signalDeleted.disconnect(this);
    m_set->signalSelectionChanged.disconnect(this);
    m_set->signalTransformationChanged.disconnect(this);
  }
  m_set = set;
  if (m_set) {
    m_set->signalDeleted.connect(this, [this](Data*) {
      m_set = nullptr;
      requestRender();
    });
    m_set->signalSelectionChanged.connect(this, [this](Data*) { requestRender(); });
    m_set->signalTransformationChanged.connect(this, [this](Data*) { requestRender(); });
  }
  requestRender();
}

void ImageView2D::setVisibleData(const DataList& data) {
  m_ownData = true;
  setImageSet(data.getImage());
}

void ImageView2D::updateViewState(GL::ViewState& viewState, int width, int height) {
  viewState.setViewport(0, 0, width, height);
  Eigen::Vector3d extent(100.0, 100.0, 1.0);
  if (m_set && m_set->size() > 0) {
    const ImageDescriptor descriptor = m_set->descriptor(-1);
    if (descriptor.isValid())
      extent = descriptor.extent();
  }
  // As large as it fits, square pixels, image y (the rows) downwards.
  const double aspect = double(width) / double(height);
  double halfWidth = extent.x() / 2.0;
  double halfHeight = extent.y() / 2.0;
  if (halfWidth / halfHeight > aspect)
    halfHeight = halfWidth / aspect;
  else
    halfWidth = halfHeight * aspect;
  viewState.setProjectionMatrix(GL::createOrtho(-halfWidth, halfWidth, halfHeight, -halfHeight, -1e4, 1e4));
  viewState.setModelViewMatrix(Eigen::Matrix4d::Identity());
}

void ImageView2D::renderContent() {
  const MemImage* image = m_set ? m_set->mem(-1) : nullptr;
  if (!image)
    return;
  const std::vector<unsigned char> rgba = displayPixels(*image);
  const int w = image->width();
  const int h = image->height();
  if (!m_texture || m_texture->width() != w || m_texture->height() != h)
    m_texture = std::make_unique<GlImage>(PixelType::UByte, w, h, 1, 4, 0, rgba.data());
  else
    m_texture->texture().upload(GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), rgba.size());
  // Pixels stay pixels when zoomed in.
  glTextureParameteri(m_texture->texture().id(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTextureParameteri(m_texture->texture().id(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);

  const Eigen::Vector3d half = image->descriptor().extent() / 2.0;
  const std::vector<Eigen::Vector3f> corners = {
    {float(-half.x()), float(-half.y()), 0.0f},
    {float(half.x()), float(-half.y()), 0.0f},
    {float(half.x()), float(half.y()), 0.0f},
    {float(-half.x()), float(half.y()), 0.0f}};
  // Texture row 0 is the frame's row 0, at image y = -half.
  const std::vector<Eigen::Vector2f> texCoords = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
  GL::VertexBuffer quad(GL_STREAM_DRAW);
  quad.setData(corners, texCoords);

  auto& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(viewState(), 2);
  m_texture->bind(0);
  quad.draw(GL::Primitive::TriangleFan);
  m_texture->unbind();
  pipeline.disable();
}

void ImageView2D::wheelEvent(QWheelEvent* event) {
  if (!m_set || m_set->size() < 2 || event->angleDelta().y() == 0) {
    GlView::wheelEvent(event);
    return;
  }
  const int step = event->angleDelta().y() > 0 ? -1 : 1;
  m_set->setFocus(std::clamp(m_set->focus() + step, 0, m_set->size() - 1));
  event->accept();
}

}  // namespace Velkaron
