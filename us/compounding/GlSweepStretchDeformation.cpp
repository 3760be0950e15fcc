/*
 * Feeds a frame stretch to shaders through two storage buffers: one record for the whole sweep and
 * one entry per frame, in sweep order. createAndApply() enlarges the frames, attaches one shared
 * deformation and sets its parameters, which setFrameParameters() turns into texture-space circles
 * kept on the CPU. Changes just mark the buffers dirty; the next setIncludeArguments() uploads
 * them, so it needs a current GL context. With a distance volume, the per-frame entries are
 * matrices into that volume instead of circles. The deformation holds a reference to the sweep,
 * which must outlive it.
 */
#include "us/compounding/GlSweepStretchDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace Velkaron::US {

namespace {

constexpr const char* kStretchIncludePlain = "VelkaronUS/SweepStretchDeformation.glh";
constexpr const char* kStretchIncludeDistanceVolume = "VelkaronUS/SweepStretchDeformationDistanceVolume.glh";

// The constant term keeps the value above zero for p1 >= 0, which matters because the shader
// divides by it: p1 = 0 gives 0.001, p1 = 0.5 gives 0.011.
float stretchStrength(double p1) { return static_cast<float>(0.02 * p1 + 0.001); }

/// Frame texture coordinates (u, v) to frame millimetres centred on the image.
Eigen::Matrix4d textureToFrameMillimetres(const Eigen::Vector3d& extent) {
  // Scale first, then shift by half the extent: for a width of 40 mm, u = 0 maps to -20, u = 0.5
  // to 0 and u = 1 to 20.
  Eigen::Matrix4d s = Eigen::Matrix4d::Identity();
  s(0, 0) = extent.x();
  s(1, 1) = extent.y();
  s(0, 3) = -extent.x() / 2;
  s(1, 3) = -extent.y() / 2;
  return s;
}

}  // namespace

GlSweepStretchDeformation::GlSweepStretchDeformation(const UltrasoundSweep& sweep, double ratio,
                                                     const SharedImageSet* distanceVolume)
    : ParametricDeformation(distanceVolume ? kStretchIncludeDistanceVolume : kStretchIncludePlain),
      m_sweep(sweep),
      m_infoBuffer(std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW)),
      m_perFrameBuffer(std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW)),
      m_sampler(std::make_unique<GL::Sampler>()),
      m_distanceVolume(distanceVolume),
      m_ratio(ratio) {
  // Frame points outside the volume read its nearest edge value.
  m_sampler->setWrapping(GL_CLAMP_TO_EDGE);
  m_sampler->setFiltering(GL_LINEAR, GL_LINEAR);
  followDistanceVolume();
}

// GPU objects are created anew instead of shared; the dirty flag starts true, so the copy fills
// its own buffers at first use.
GlSweepStretchDeformation::GlSweepStretchDeformation(const GlSweepStretchDeformation& other)
    : ParametricDeformation(other),
      SignalReceiver(),
      m_sweep(other.m_sweep),
      m_infoBuffer(std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW)),
      m_perFrameBuffer(std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW)),
      m_sampler(std::make_unique<GL::Sampler>()),
      m_frameRecords(other.m_frameRecords),
      m_distanceVolume(other.m_distanceVolume),
      m_ratio(other.m_ratio) {
  m_sampler->setWrapping(GL_CLAMP_TO_EDGE);
  m_sampler->setFiltering(GL_LINEAR, GL_LINEAR);
  // A copy relies on the volume as much as the original: it must learn of its deletion too.
  followDistanceVolume();
}

GlSweepStretchDeformation::~GlSweepStretchDeformation() = default;

void GlSweepStretchDeformation::followDistanceVolume() {
  // Without a volume the per-frame entries don't depend on frame poses, so there is nothing to
  // follow.
  if (!m_distanceVolume)
    return;
  const auto markDirty = [this](Data*) { m_buffersDirty = true; };
  const_cast<UltrasoundSweep&>(m_sweep).signalTransformationChanged.connect(this, markDirty);
  auto& volume = const_cast<SharedImageSet&>(*m_distanceVolume);
  volume.signalTransformationChanged.connect(this, markDirty);
  volume.signalDeleted.connect(this, [this](Data*) {
    Log::error("GlSweepStretchDeformation", "Input distance volume has been deleted. Deformation will no longer be valid.");
    // Cleared so that later calls see no volume instead of following a dangling pointer.
    m_distanceVolume = nullptr;
  });
}

std::unique_ptr<Deformation> GlSweepStretchDeformation::clone() const {
  return std::make_unique<GlSweepStretchDeformation>(*this);
}

Eigen::Vector3d GlSweepStretchDeformation::displacement(const Eigen::Vector3d&) const {
  return Eigen::Vector3d::Zero();
}

void GlSweepStretchDeformation::setFrameParameters(const SharedImage* frame, const Eigen::Vector2d& centre,
                                                   double radius, double strength) {
  if (!frame)
    return;
  const Eigen::Vector3d extent = frame->descriptor().extent();
  // The extent is that of the enlarged frame, so multiplying by the ratio divides y by the
  // original height. The radius is stored squared and in units of the frame width.
  m_frameRecords[frame] = {static_cast<float>(centre.x() / extent.x() + 0.5),
                           static_cast<float>(centre.y() * m_ratio / extent.y() - 0.5),
                           static_cast<float>((radius / extent.x()) * (radius / extent.x())),
                           static_cast<float>(strength)};
  m_buffersDirty = true;
}

void GlSweepStretchDeformation::setParameters(const std::vector<double>& parameters) {
  if (parameters.size() != m_parameters.size())
    return;
  m_parameters = parameters;
  const double h = m_sweep.sizeY();
  // Example with h = 60, ratio 1.5 (original height 40) and p0 = 0.25: y0 = 20 - 1000 - 0.025 =
  // -980.025, which setFrameParameters() stores as -24.500625 - 0.5 = -25.000625. The radius is 25
  // original heights, so the circle ends at -0.000625, or 0.025 mm above the original top edge;
  // with p0 = 0 it touches that edge.
  const double y0 = 0.5 * h / m_ratio - 1000.0 - 0.005 * parameters[0] * (h - h / m_ratio);
  // Overwrites records set individually through setFrameParameters().
  for (int i = 0; i < m_sweep.size(); ++i)
    setFrameParameters(m_sweep.get(i), Eigen::Vector2d(0.0, y0), 1000.0, stretchStrength(parameters[1]));
  // Sent last, so listeners find the new parameters and records in place.
  notifyListeners(DeformationEvent{this, DeformationEvent::Values});
}

std::array<float, 4> GlSweepStretchDeformation::frameRecord(const SharedImage* frame) const {
  // Uses find() so that a lookup adds no record.
  const auto it = m_frameRecords.find(frame);
  return it == m_frameRecords.end() ? std::array<float, 4>{} : it->second;
}

std::array<float, 8> GlSweepStretchDeformation::infoRecord() const {
  std::array<float, 8> info{};
  const SharedImage* focus = m_sweep.get(-1);
  if (!focus)
    return info;
  const Eigen::Vector3d extent = focus->descriptor().extent();
  // Frame width over original height: 50 x 60 mm with ratio 1.5 gives 1.25.
  info[0] = static_cast<float>(m_ratio * extent.x() / extent.y());
  info[1] = static_cast<float>(m_ratio);
  std::unique_ptr<FrameGeometry> pixels = m_sweep.frameGeometry(CoordinateSystem::Pixels);
  if (const FrameGeometryConvex* convex = pixels ? pixels->asConvex() : nullptr) {
    const int isConvex = 1;
    // The shader reads this slot as an int, so the bit pattern is copied; assigning 1.0f would
    // read back as 1065353216.
    std::memcpy(&info[2], &isConvex, sizeof(int));
    const Eigen::Vector2d apex = convex->apex();
    // Enlarging changes the spacing but not the pixel count, so dividing by pixel counts gives
    // coordinates of the original frame.
    info[3] = static_cast<float>(apex.x() / focus->width());
    info[4] = static_cast<float>(apex.y() / focus->height());
    info[5] = static_cast<float>(convex->shortRadius() / focus->height());
    info[6] = static_cast<float>(convex->openingAngle() * std::numbers::pi / 180.0);
  }
  info[7] = stretchStrength(m_parameters[1]);
  return info;
}

void GlSweepStretchDeformation::updateBuffers() {
  const std::array<float, 8> info = infoRecord();
  m_infoBuffer->bind();
  m_infoBuffer->allocateBuffer(sizeof(info), info.data());

  std::vector<float> perFrame;
  if (m_distanceVolume && m_distanceVolume->get(-1)) {
    const Eigen::Matrix4d worldToTexture = m_distanceVolume->get(-1)->worldToTextureMatrix();
    const Eigen::Matrix4d frameTexture = textureToFrameMillimetres(m_sweep.descriptor(-1).extent());
    for (int i = 0; i < m_sweep.size(); ++i) {
      // Read right to left: frame texture to millimetres, to world, to volume texture. The product
      // is formed in double and narrowed once at the end.
      const Eigen::Matrix4f m = (worldToTexture * m_sweep.matrixToWorld(i) * frameTexture).cast<float>();
      perFrame.insert(perFrame.end(), m.data(), m.data() + 16);  // column-major
    }
  } else if (!m_distanceVolume) {
    // Entry i must belong to sweep frame i; each takes 4 floats here, against 16 with a volume.
    for (int i = 0; i < m_sweep.size(); ++i) {
      // A frame without a record gets zeros, and keeps them from now on.
      const std::array<float, 4>& record = m_frameRecords[m_sweep.get(i)];
      perFrame.insert(perFrame.end(), record.begin(), record.end());
    }
  }
  m_perFrameBuffer->bind();
  m_perFrameBuffer->allocateBuffer(perFrame.size() * sizeof(float), perFrame.empty() ? nullptr : perFrame.data());
  m_buffersDirty = false;
}

int GlSweepStretchDeformation::setIncludeArguments(GL::Program& program, const SharedImage* frame,
                                                   const std::string& prefix) {
  if (!frame)
    return 0;
  // Several parameter changes between two draws thus cost one upload.
  if (m_buffersDirty)
    updateBuffers();
  program.bindBuffer(prefix + "Info", *m_infoBuffer);
  program.bindBuffer(prefix + "PerFrameInfo", *m_perFrameBuffer);
  if (!m_distanceVolume || !m_distanceVolume->get(-1))
    return 0;
  program.setArgument("u_distanceVolume", m_distanceVolume->gl(-1)->texture(), *m_sampler);
  // The return value counts the texture units taken, so the caller can place its own textures
  // after them.
  return 1;
}

std::shared_ptr<GlSweepStretchDeformation> GlSweepStretchDeformation::createAndApply(
    UltrasoundSweep& sweep, double distance, const SharedImageSet* distanceVolume) {
  const double h = sweep.sizeY();
  const double enlarged = h + 2.0 * distance;
  auto deformation = std::make_shared<GlSweepStretchDeformation>(sweep, enlarged / h, distanceVolume);
  // Must come after the ratio is computed from the old height and before setParameters(), which
  // reads the enlarged size. Example: height 40 and distance 10 give 60 and ratio 1.5.
  sweep.setSize(sweep.sizeX(), enlarged, true);
  for (int i = 0; i < sweep.size(); ++i)
    sweep.setDeformation(deformation, i);
  deformation->setParameters({0.25, 0.5});
  return deformation;
}

void GlSweepStretchDeformation::remove(UltrasoundSweep& sweep) {
  if (sweep.size() == 0)
    return;
  // The focus frame stands for the whole sweep. Its ratio must be read before the loop below drops
  // the deformation; 60 / 1.5 restores 40.
  if (auto* stretch = dynamic_cast<GlSweepStretchDeformation*>(sweep.deformation(-1).get())) {
    const double original = sweep.sizeY() / stretch->ratio();
    if (original != sweep.sizeY())
      sweep.setSize(sweep.sizeX(), original, true);
  }
  // Clears deformations of other kinds too.
  for (int i = 0; i < sweep.size(); ++i)
    sweep.setDeformation(nullptr, i);
}

}  // namespace Velkaron::US
