/*
 * Keeps the settings for showing image values in 3D and turns the control points into a colour
 * texture. New points, set directly or read from properties, pass through setTransferFunction,
 * which sorts them and marks the texture stale. ensureStandardTexture then resamples them with
 * transferFunctionAt, so a change reaches standardTexture only after that call.
 */
#include "sdk/gl/DisplayOptions3d.h"

#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DataComponentFactory.h"

#include <algorithm>

namespace Velkaron {

namespace {

const bool displayOptions3dRegistered =
    DataComponentFactory::instance().registerComponent<DisplayOptions3d>("DisplayOptions3d");

// With these two points all four channels equal c, so 0.25 gives (0.25, 0.25, 0.25, 0.25).
std::vector<DisplayOptions3d::ControlPoint> defaultTransferFunction() {
  return {{0.0, Eigen::Vector4d(0, 0, 0, 0)}, {1.0, Eigen::Vector4d(1, 1, 1, 1)}};
}

}  // namespace

DisplayOptions3d::DisplayOptions3d() : m_transferFunction(defaultTransferFunction()) {
  (void)displayOptions3dRegistered;
}

// The texture belongs to the GL session of the original; a copy makes its own when asked.
DisplayOptions3d::DisplayOptions3d(const DisplayOptions3d& other) : DataComponent(other) { *this = other; }

DisplayOptions3d& DisplayOptions3d::operator=(const DisplayOptions3d& other) {
  m_window = other.m_window;
  m_level = other.m_level;
  m_invert = other.m_invert;
  m_alpha = other.m_alpha;
  m_maskingMode = other.m_maskingMode;
  m_maskingColor = other.m_maskingColor;
  // Equal points leave the existing texture valid and save a rebuild. The texture itself is not
  // taken over from the other object.
  if (m_transferFunction != other.m_transferFunction) {
    m_transferFunction = other.m_transferFunction;
    m_textureStale = true;
  }
  return *this;
}

DisplayOptions3d::~DisplayOptions3d() = default;

std::unique_ptr<DataComponent> DisplayOptions3d::clone() const { return std::make_unique<DisplayOptions3d>(*this); }

void DisplayOptions3d::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("window", m_window);
  p->getParam("level", m_level);
  p->getParam("invert", m_invert);
  p->getParam("alpha", m_alpha);
  p->getParam("maskingMode", m_maskingMode);
  std::vector<double> flat;
  // Each point takes five numbers, so 10 values make two points, while 12 are ignored and the
  // current function stays. An empty list passes and brings back the default ramp.
  if (p->getParam("transferFunction", flat) && flat.size() % 5 == 0) {
    std::vector<ControlPoint> points;
    for (size_t i = 0; i < flat.size(); i += 5)
      points.push_back({flat[i], Eigen::Vector4d(flat[i + 1], flat[i + 2], flat[i + 3], flat[i + 4])});
    setTransferFunction(std::move(points));
  }
}

void DisplayOptions3d::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("window", m_window);
  p->setParam("level", m_level);
  p->setParam("invert", m_invert);
  p->setParam("alpha", m_alpha);
  p->setParam("maskingMode", m_maskingMode);
  std::vector<double> flat;
  for (const ControlPoint& point : m_transferFunction)
    flat.insert(flat.end(), {point.position, point.rgba[0], point.rgba[1], point.rgba[2], point.rgba[3]});
  p->setParam("transferFunction", flat);
}

void DisplayOptions3d::setTransferFunction(std::vector<ControlPoint> points) {
  if (points.empty())
    points = defaultTransferFunction();
  // A stable sort keeps points at the same position in the order given, so two of them can form a
  // hard colour step.
  std::stable_sort(points.begin(), points.end(),
                   [](const ControlPoint& a, const ControlPoint& b) { return a.position < b.position; });
  m_transferFunction = std::move(points);
  m_textureStale = true;
}

Eigen::Vector4d DisplayOptions3d::transferFunctionAt(double c) const {
  c = std::clamp(c, 0.0, 1.0);
  const auto& points = m_transferFunction;
  if (c <= points.front().position)
    return points.front().rgba;
  // Finds the first point at or above c, which needs sorted points. Between positions 0.2 and 0.6,
  // c = 0.3 gives t = 0.25, a quarter of the way to the second colour. Exactly at a doubled
  // position the earlier point's colour applies; just above it, blending starts from the later
  // one.
  for (size_t i = 1; i < points.size(); ++i) {
    if (c > points[i].position)
      continue;
    const double span = points[i].position - points[i - 1].position;
    const double t = span > 0 ? (c - points[i - 1].position) / span : 1.0;
    return (1 - t) * points[i - 1].rgba + t * points[i].rgba;
  }
  return points.back().rgba;
}

void DisplayOptions3d::ensureStandardTexture() {
  if (m_texture && !m_textureStale)
    return;
  std::vector<float> texels;
  texels.reserve(4 * standardTextureWidth);
  for (int i = 0; i < standardTextureWidth; ++i) {
    // Samples at texel centres, where a texture lookup at the same c returns the stored value:
    // texel 0 holds c = 0.5 / 256.
    const Eigen::Vector4d rgba = transferFunctionAt((i + 0.5) / standardTextureWidth);
    for (int k = 0; k < 4; ++k)
      texels.push_back(static_cast<float>(rgba[k]));
  }
  // The new image replaces the old one, so a pointer from standardTexture() has to be fetched
  // again after a rebuild.
  m_texture = std::make_shared<GlImage>(PixelType::Float, standardTextureWidth, 1, 1, 4, 0, texels.data());
  m_textureStale = false;
}

}  // namespace Velkaron
