/*
 * Stores displacements in one four-channel float image that serves both processors. displacement()
 * and isIdentity() read its memory copy, while setIncludeArguments() passes its GL copy to a
 * program. Code that writes the memory copy must call setDirtyMem() afterwards, as setIdentity()
 * does.
 */
#include "sdk/gl/GlDenseDeformation.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/VolumeSampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Velkaron {

GlDenseDeformation::GlDenseDeformation(int width, int height, int slices)
  : Deformation("VelkaronGL/DenseDeformation.glh") {
  // Sizes below 1 are raised to 1, so the field has at least one pixel.
  auto field = MemImage::create(ImageDescriptor(PixelType::Float, std::max(width, 1), std::max(height, 1),
                                                std::max(slices, 1), 4));
  std::memset(field->data(), 0, field->byteSize());
  m_field = std::make_shared<SharedImage>(std::move(field));
}

GlDenseDeformation::~GlDenseDeformation() = default;

std::unique_ptr<Deformation> GlDenseDeformation::clone() const {
  auto copy = std::make_unique<GlDenseDeformation>(m_field->width(), m_field->height(), m_field->slices());
  // Replaces the zero field the constructor has just made, so the copy does not share this
  // object's field.
  copy->m_field = std::shared_ptr<SharedImage>(m_field->clone());
  return copy;
}

Eigen::Vector3d GlDenseDeformation::displacement(const Eigen::Vector3d& point) const {
  const MemImage& field = *m_field->mem();
  const Eigen::Vector3d pixel = field.descriptor().imageToPixel(point);
  // Bilinear between the field's pixel centres, edges repeated.
  const VolumeSampler sampler(field.width(), field.height(), 1, VolumeSampler::Border::clamp());
  Eigen::Vector3d d = Eigen::Vector3d::Zero();
  // Only slice 0 is sampled and the point's z is ignored. Halfway between two pixels holding 2 and
  // 4 the result is 3.
  for (int c = 0; c < 2; ++c)
    d[c] = sampler.sample(pixel.x(), pixel.y(), 0.0, [&](int x, int y, int) { return field.valueAsDouble(x, y, 0, c); });
  return d;
}

bool GlDenseDeformation::isIdentity() const {
  const MemImage& field = *m_field->mem();
  const float* data = static_cast<const float*>(field.data());
  const size_t count = field.byteSize() / sizeof(float);
  // All four channels are compared, so a non-zero value in an unused channel also makes this
  // false.
  return std::all_of(data, data + count, [](float v) { return v == 0.0f; });
}

void GlDenseDeformation::setIdentity() {
  MemImage& field = *m_field->mem();
  std::memset(field.data(), 0, field.byteSize());
  // Marks the memory copy as changed, so that the GL copy does not keep the old displacements.
  m_field->setDirtyMem();
}

int GlDenseDeformation::setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) {
  program.setArgument(prefix + "Field", *m_field->gl());
  // Without an image the field's own extent stands in for the frame size.
  const Eigen::Vector3d extent = image ? image->descriptor().extent() : m_field->descriptor().extent();
  program.setArgument(prefix + "Size", Eigen::Vector2f(static_cast<float>(extent.x()), static_cast<float>(extent.y())));
  return 0;
}

}  // namespace Velkaron
