/*
 * Keeps the volumes shown in a 3D view and draws each with a full-screen ray-casting pass.
 * addVolume gives a volume its first window and transfer function, which renderContent later
 * passes to the shader through raycast. The list holds plain pointers, so a volume's deletion
 * signal has to reach removeVolume before the next render or bounds query. Camera methods and
 * scene bounds use the same pose, matrix(-1), that places the volume when it is drawn.
 */
#include "sdk/gui/ImageView3D.h"

#include "sdk/core/Log.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace Velkaron {

void InteractionView3D::setSceneCenter(const Eigen::Vector3d& center) {
  m_view.setSceneCenter(center);
}

namespace {

// Both are told whether `volume` holds Hounsfield units: finding out takes a pass over every
// voxel, which a volume joining the view makes once for both.

std::optional<WindowLevel> window3dOf(const SharedImageSet& volume, bool hounsfield) {
  // A CT's values mean tissues: the window every view shows it with. Fitted to its values, air
  // (the darkest tenth) would leave fat, muscle and bone within a few greys of each other.
  if (hounsfield)
    return initialWindowLevel(volume);
  // Without a window to fit, the result is empty and callers leave the existing window alone.
  if (const auto window = Utils::windowOfValues(volume, false, true, 0.1, 0.001))
    return WindowLevel{window->first, window->second};
  return std::nullopt;
}

std::vector<DisplayOptions3d::ControlPoint> transferFunction3dOf(const SharedImageSet& volume, bool hounsfield) {
  if (!hounsfield || volume.size() == 0)
    return DisplayOptions3d().transferFunction();
  // The opacity is per voxel of the largest dimension: the haze is set so that a ray through
  // the whole volume keeps a quarter of what lies behind, whatever the volume's resolution.
  const ImageDescriptor& descriptor = volume.descriptor(-1);
  // The 1 in the list keeps the exponent below from dividing by zero.
  const double voxels = std::max({descriptor.width(), descriptor.height(), descriptor.slices(), 1});
  // The transparencies of successive voxels multiply, so the root is taken over the voxel count.
  // With 256 voxels the haze is about 0.0054, and (1 - 0.0054)^256 comes back to about 0.25.
  const double haze = 1.0 - std::pow(0.25, 1.0 / voxels);
  constexpr double hazeEnd = 0.8;
  return {{0.0, {0.0, 0.0, 0.0, 0.0}},
          {hazeEnd, {hazeEnd, hazeEnd, hazeEnd, haze}},
          {1.0, {1.0, 1.0, 1.0, 1.0}}};
}

}  // namespace

std::optional<WindowLevel> ImageView3D::initialWindow3d(const SharedImageSet& volume) {
  // Scans the voxels itself, as does initialTransferFunction3d; addVolume calls the helpers
  // directly to scan once.
  return window3dOf(volume, holdsHounsfieldUnits(volume));
}

std::vector<DisplayOptions3d::ControlPoint> ImageView3D::initialTransferFunction3d(const SharedImageSet& volume) {
  return transferFunction3dOf(volume, holdsHounsfieldUnits(volume));
}

ImageView3D::ImageView3D(QWidget* parent) : GlVolumeView(parent) {}

Geometry::AlignedBox ImageView3D::sceneBounds() const {
  Geometry::AlignedBox box = GlVolumeView::sceneBounds();
  for (const SharedImageSet* volume : m_volumes) {
    // Image coordinates have their origin at the volume's centre.
    const Eigen::Vector3d half = 0.5 * volume->descriptor(-1).extent();
    // The three bits of the corner number choose the signs: corner 5 (binary 101) is +x, -y, +z.
    // All eight corners are needed because a rotated pose can make any of them the outermost.
    for (int corner = 0; corner < 8; ++corner) {
      const Eigen::Vector3d local((corner & 1) ? half.x() : -half.x(), (corner & 2) ? half.y() : -half.y(),
                                  (corner & 4) ? half.z() : -half.z());
      box.addPoint((volume->matrix(-1) * local.homogeneous()).head<3>());
    }
  }
  return box;
}

void ImageView3D::fitToVolume(const SharedImageSet& volume) {
  const ImageDescriptor& descriptor = volume.descriptor(-1);
  const Eigen::Vector3d size = descriptor.dimensions().cast<double>().cwiseProduct(descriptor.spacing());
  // Image coordinates have their origin at the volume's centre.
  setSceneCenter((volume.matrix(-1) * Eigen::Vector4d(0, 0, 0, 1)).head<3>());
  // A volume of 200 x 200 x 300 mm is seen from 600 mm. The largest side is used, so the distance
  // doesn't depend on the volume's orientation.
  setCameraDistance(2.0 * size.maxCoeff());
  requestRender();
}

bool ImageView3D::cameraInside(const SharedImageSet& volume) const {
  // An empty set has no box to be inside of, so it is answered before the pose and descriptor are
  // read.
  if (volume.size() == 0)
    return false;
  // Image coordinates have their origin at the volume's centre.
  const Eigen::Vector3d local = (volume.matrix(-1).inverse() * cameraPosition().homogeneous()).head<3>();
  // The camera is compared in the volume's own axes, where a rotated box is still aligned. With an
  // extent of 200 along x, local x from -100 to 100 counts as inside, faces included.
  return (local.cwiseAbs().array() <= 0.5 * volume.descriptor(-1).extent().array()).all();
}

ImageView3D::~ImageView3D() {
  // The program is destroyed through releaseGlObjects while the view still exists, not by the
  // member's own destructor afterwards. A view that never drew a volume has no program to release.
  if (m_program)
    releaseGlObjects([this] { m_program.reset(); });
}

bool ImageView3D::addVolume(SharedImageSet* volume) {
  if (!volume || volume->size() == 0 || volume->descriptor(-1).slices() < 2)
    return false;
  // Adding a volume again still returns true and renders, but must not connect the deletion signal
  // or list the volume twice.
  if (std::find(m_volumes.begin(), m_volumes.end(), volume) == m_volumes.end()) {
    // Options already on the volume are kept, so a window or transfer function set elsewhere
    // survives joining this view.
    if (!volume->components().get<DisplayOptions3d>()) {
      auto* options = volume->components().getOrCreate<DisplayOptions3d>();
      const bool hounsfield = holdsHounsfieldUnits(*volume);
      if (const auto window = window3dOf(*volume, hounsfield)) {
        options->setWindow(window->window);
        options->setLevel(window->level);
      }
      options->setTransferFunction(transferFunction3dOf(*volume, hounsfield));
    }
    m_volumes.push_back(volume);
    // The view doesn't own the volume, so this connection is what keeps a dangling pointer out of
    // m_volumes.
    volume->signalDeleted.connect(this, [this](Data* deleted) { removeVolume(static_cast<SharedImageSet*>(deleted)); });
  }
  requestRender();
  return true;
}

void ImageView3D::removeVolume(SharedImageSet* volume) {
  const auto it = std::find(m_volumes.begin(), m_volumes.end(), volume);
  if (it == m_volumes.end())
    return;
  m_volumes.erase(it);
  volume->signalDeleted.disconnect(this);
  requestRender();
}

SharedImageSet* ImageView3D::raycastVolume(const Data* data) const {
  // Only pointers are compared, so data of another kind, or null, simply isn't found.
  const auto it = std::find(m_volumes.begin(), m_volumes.end(), data);
  return it == m_volumes.end() ? nullptr : *it;
}

void ImageView3D::setWindowLevel(const Data* data, double window, double level) {
  SharedImageSet* volume = raycastVolume(data);
  // Written as !(window > 0.0) so that NaN is refused along with zero and negative widths. The
  // level may be negative, but must be finite.
  if (!volume || !(window > 0.0) || !std::isfinite(window) || !std::isfinite(level))
    return;
  auto* options = volume->components().getOrCreate<DisplayOptions3d>();
  options->setWindow(window);
  options->setLevel(level);
  requestRender();
}

void ImageView3D::resetWindowLevel(const Data* data) {
  // The window is worked out afresh from the volume's present values; when none can be fitted, the
  // current one stays.
  if (SharedImageSet* volume = raycastVolume(data))
    if (const auto window = initialWindow3d(*volume))
      setWindowLevel(data, window->window, window->level);
}

void ImageView3D::setMatrix(const Eigen::Matrix4d& cameraToWorld, bool renderNow) {
  const Eigen::Vector3d offset = cameraToWorld.block<3, 1>(0, 3) - sceneCenter();
  const double distance = offset.norm();
  // A camera exactly at the scene centre has no direction to look from, so distance and orbit stay
  // as they were.
  if (distance > 0.0) {
    const Eigen::Vector3d towardsEye = offset / distance;
    constexpr double toDegrees = 180.0 / 3.14159265358979323846;
    setCameraDistance(distance);
    // An eye on the -y side of the centre gives angles 0 and 0; one on the +x side gives 90 and 0.
    // The clamp matters because rounding can push z slightly past 1, where asin returns NaN.
    setOrbit(std::atan2(towardsEye.x(), -towardsEye.y()) * toDegrees,
             std::asin(std::clamp(towardsEye.z(), -1.0, 1.0)) * toDegrees);
  }
  if (renderNow)
    render();
}

void ImageView3D::renderContent() {
  GlVolumeView::renderContent();
  if (m_volumes.empty())
    return;
  // Created at the first render that has a volume, then reused for all volumes of this view.
  if (!m_program) {
    try {
      m_program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "VelkaronGL/VolumeRaycast.frag");
    } catch (const std::exception& e) {
      Log::error("ImageView3D", e.what());  // tried again at the next render
      return;
    }
  }
  GL::StateGuard guard(GL::StateGuard::State::Program | GL::StateGuard::State::Blend |
                       GL::StateGuard::State::DepthTest | GL::StateGuard::State::Bindings);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  // Source colour is added unscaled, so it must already be multiplied by its alpha. A pixel with
  // alpha 0.25 keeps 75 % of what was there before.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // Volumes are blended in the order they were added. Looping over a copy keeps the iteration
  // valid if the list changes meanwhile.
  const std::vector<SharedImageSet*> volumes = m_volumes;
  for (SharedImageSet* volume : volumes)
    raycast(*volume);
}

void ImageView3D::raycast(SharedImageSet& volume) {
  SharedImage* image = volume.get(-1);
  if (!image)
    return;
  auto* options = volume.components().getOrCreate<DisplayOptions3d>();
  options->ensureStandardTexture();
  const Eigen::Matrix4d worldToTexture = image->imageToTextureMatrix() * volume.matrix(-1).inverse();
  // Read from right to left: clip space to world, world to the volume's image coordinates, then to
  // texture coordinates.
  const Eigen::Matrix4d clipToTexture = worldToTexture * viewState().modelViewProjectionMatrix().inverse();
  auto [window, level] = GlUtils::windowLevelOriginalToNormalized(image->descriptor(), options->window(), options->level());
  // The width is a divisor below, so a width near zero of either sign is replaced by a tiny
  // positive one.
  if (std::abs(window) < 1e-12)
    window = 1e-12;
  const ImageDescriptor& descriptor = image->descriptor();
  const double voxels = std::max({descriptor.width(), descriptor.height(), descriptor.slices()});

  m_program->enable();
  GlImage& texture = *image->gl();
  // The units bound here, 0 and 1, must match the sampler arguments set below.
  texture.bind(0);
  options->standardTexture()->bind(1);
  m_program->setArgument("u_volume", 0);
  m_program->setArgument("u_transferFunction", 1);
  m_program->setArgument("u_clipToTexture", clipToTexture);
  m_program->setArgument("u_viewportSize",
                         Eigen::Vector2f(float(viewState().width()), float(viewState().height())));
  m_program->setArgument("u_scale", static_cast<float>(1.0 / window));
  // Scale and shift map the window to 0..1 as value * scale + shift. For window 0.4 and level 0.5
  // they are 2.5 and -0.75, so 0.3 becomes 0 and 0.7 becomes 1.
  m_program->setArgument("u_shift", static_cast<float>(0.5 - level / window));
  m_program->setArgument("u_invert", options->invert());
  m_program->setArgument("u_alpha", static_cast<float>(options->alpha()));
  m_program->setArgument("u_voxels", static_cast<float>(voxels));
  GL::InstanceManagerBase::lookup<GL::FullscreenSquare>().drawFilled();
  options->standardTexture()->unbind();
  texture.unbind();
  m_program->disable();
}

}  // namespace Velkaron
