/*
 * Ties the tracked frames of an ultrasound sweep to the geometry of the fan inside them, and
 * derives bounding boxes and frames of reference from both. The geometry lives in a metadata
 * component that is created when needed; its change signal comes back here, marks the cached
 * bounds dirty and is passed on to the sweep's listeners. Boxes come from placing the fan's or the
 * image's rectangle at the frame poses, optionally for selected frames alone. A sweep can also be
 * cut out of a volume, which fills in frames, poses and geometry together.
 */
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/core/Log.h"
#include "sdk/core/PrincipalAxes.h"
#include "sdk/core/Slice.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {

Eigen::Matrix4d translation(const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

// The axes become the columns as given; the caller has to pass unit vectors at right angles, or
// the result is not rigid.
Eigen::Matrix4d rigidFrame(const Eigen::Vector3d& x, const Eigen::Vector3d& y, const Eigen::Vector3d& z,
                           const Eigen::Vector3d& origin) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 0) = x;
  m.block<3, 1>(0, 1) = y;
  m.block<3, 1>(0, 2) = z;
  m.block<3, 1>(0, 3) = origin;
  return m;
}

uint8_t toFrameValue(unsigned char v) { return v; }

// Truncation towards zero keeps the low byte, as 8-bit frames of float volumes always did;
// values no 32-bit integer holds saturate first instead of being undefined.
uint8_t toFrameValue(float v) {
  // NaN has to leave early, because clamping does not remove it and converting it to an integer is
  // undefined.
  if (std::isnan(v))
    return 0;
  double t = std::trunc(static_cast<double>(v));
  t = std::clamp(t, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  // 300.7 becomes 300 and then 44, -1.5 becomes -1 and then 255, and 3e9 saturates to 2147483647
  // and also gives 255.
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(t)) & 0xffu);
}

}  // namespace

UltrasoundSweep::UltrasoundSweep() { followGeometryComponent(); }

UltrasoundSweep::~UltrasoundSweep() {
  // Sent from this destructor because the members of this class are gone by the time a base
  // destructor runs.
  emitDeleted();
  disconnectAll();
}

// -- frame geometry --------------------------------------------------------------------

void UltrasoundSweep::followGeometryComponent() {
  FrameGeometryMetadata* component = components().getOrCreate<FrameGeometryMetadata>();
  component->signalGeometryChanged.connect(this, [this](const FrameGeometryMetadata*) { onFrameGeometryChanged(); });
}

// The const_cast lets const readers such as frameGeometry() restore a missing component, so a
// const call may change the component list.
FrameGeometryMetadata& UltrasoundSweep::geometryComponent() const {
  if (FrameGeometryMetadata* component = components().get<FrameGeometryMetadata>())
    return *component;
  // The component was taken away; a new one is followed like the first.
  auto* self = const_cast<UltrasoundSweep*>(this);
  self->followGeometryComponent();
  return *components().get<FrameGeometryMetadata>();
}

void UltrasoundSweep::onFrameGeometryChanged() {
  // Comes before the signal, so that a listener asking for bounds() gets a box of the new
  // geometry.
  setBoundsDirty();
  signalFrameGeometryChanged.emitSignal(this);
}

// Returns the stored geometry, or else stores and returns a default covering the whole image,
// which takes a frame to measure. The reference points into the component, so do not hold it
// across a change of geometry.
const FrameGeometry& UltrasoundSweep::frameGeometry() const {
  FrameGeometryMetadata& component = geometryComponent();
  if (const FrameGeometry* geometry = component.frameGeometry())
    return *geometry;
  if (size() == 0)
    throw std::runtime_error("Cannot create frame geometry on empty UltrasoundSweep");
  auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  FrameGeometryUtils::entireImage(*linear, descriptor(-1));
  // A default filled in on first use is no change anybody needs to hear about.
  SignalBlocker blocker(component.signalGeometryChanged);
  component.setFrameGeometry(std::move(linear));
  return *component.frameGeometry();
}

// The result is a separate object owned by the caller; edits to it reach the sweep through
// setFrameGeometry.
std::unique_ptr<FrameGeometry> UltrasoundSweep::frameGeometry(CoordinateSystem cs) const {
  return frameGeometry().convertTo(cs);
}

void UltrasoundSweep::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry) {
  if (!geometry)
    return;
  // The set's own metadata decides, then the first frame's; with neither, the frames count as
  // scan-converted. This picks which of the geometry's two image descriptors is overwritten with
  // that of the frames, while the other stays as the caller gave it.
  const UltrasoundMetadata* metadata = components().get<UltrasoundMetadata>();
  if (!metadata && size() > 0)
    metadata = elementwiseComponents(0).get<UltrasoundMetadata>();
  const bool scanConverted = metadata ? metadata->scanConverted : true;
  if (get(-1)) {
    const ImageDescriptor desc = descriptor(-1);
    if (scanConverted)
      geometry->setImgDesc(desc);
    else
      geometry->setImgDescPrescan(desc);
  }
  // Marked ahead of the component's signal, so listeners connected straight to the component do
  // not read an outdated box either.
  setBoundsDirty();
  geometryComponent().setFrameGeometry(std::move(geometry));
}

void UltrasoundSweep::setFrameGeometry(const FrameGeometry& geometry) { setFrameGeometry(geometry.clone()); }

void UltrasoundSweep::setSize(double sizeX, double sizeY, bool isMetric) {
  // Listeners hear of the new size once the geometry follows it, not in between, where the
  // frames and the geometry in millimetres would disagree.
  signalTransformationChanged.block();
  try {
    try {
      // Pixel coordinates survive a change of physical size, so the geometry is taken in pixels
      // before the resize and gets the new descriptor afterwards. A line of 100 pixels at 0.5 mm
      // measures 50 mm; at 1 mm it covers the same pixels and measures 100 mm.
      std::unique_ptr<FrameGeometry> pixels = frameGeometry(CoordinateSystem::Pixels);
      TrackedSharedImageSet::setSize(sizeX, sizeY, isMetric);
      setFrameGeometry(std::move(pixels));
    } catch (const std::runtime_error& e) {
      // Reached for instance by an empty sweep, which has no geometry to carry over; the size is
      // then set on its own.
      Log::log(Log::Error, "", e.what());
      TrackedSharedImageSet::setSize(sizeX, sizeY, isMetric);
    }
  } catch (...) {
    // The block has to be lifted on this path too, or the sweep would stay mute after the
    // exception. The change is not announced then.
    signalTransformationChanged.unblock();
    throw;
  }
  signalTransformationChanged.unblock();
  signalTransformationChanged.emitSignal(this);
}

// -- boxes and frames of reference -------------------------------------------------------

Geometry::AlignedBox UltrasoundSweep::bounds() const {
  // Taking the flag also clears it, so the box is worked out again after the next change and
  // served from the cache until then.
  if (takeBoundsDirty())
    setCachedBounds(boundingBox(false, true, Eigen::Matrix4d::Identity()));
  return cachedBounds();
}

// Collects the four corners of a rectangle per frame, mapped through m. With no frames, or with
// selectedFramesOnly and nothing selected, the box stays empty.
Geometry::AlignedBox UltrasoundSweep::boundingBox(bool selectedFramesOnly, bool useFan, const Eigen::Matrix4d& m) const {
  Geometry::AlignedBox box;
  const int n = size();
  if (n < 1)
    return box;

  Geometry::AlignedBox fan;
  if (useFan) {
    try {
      fan = frameGeometry(CoordinateSystem::Image)->bounds();
    } catch (const std::runtime_error&) {
      fan.setEmpty();
    }
  }
  // The rectangle is centred on its pose, so the pose is moved to the middle of the fan: a fan
  // from x = -30 to 50 gives a shift of 10 and a half width of 40.
  const Eigen::Matrix4d toFanCentre = translation(fan.center());
  const double halfWidth = useFan ? fan.extent().x() / 2.0 : sizeX() / 2.0;
  const double halfHeight = useFan ? fan.extent().y() / 2.0 : sizeY() / 2.0;

  for (int i = 0; i < n; ++i) {
    if (selectedFramesOnly && !selection().isSelected(i, Selection::NonePolicy::Empty))
      continue;
    const Eigen::Matrix4d pose = useFan ? Eigen::Matrix4d(m * matrix(i) * toFanCentre) : Eigen::Matrix4d(m * matrix(i));
    const Slice slice(pose, halfWidth, halfHeight);
    for (int k = 0; k < 4; ++k)
      box.addPoint(slice.corner(k));
  }
  return box;
}

void UltrasoundSweep::globalBoundingBox(bool selectedFramesOnly, bool useFan, Eigen::Vector3d& center,
                                        Eigen::Vector3d& extent) const {
  const Geometry::AlignedBox box = boundingBox(selectedFramesOnly, useFan, Eigen::Matrix4d::Identity());
  center = box.center();
  extent = box.extent();
}

void UltrasoundSweep::localBoundingBox(bool selectedFramesOnly, bool useFan, Eigen::Matrix4d& pose,
                                       Eigen::Vector3d& extent) const {
  const Eigen::Matrix4d frame = mainAxisTransformation(selectedFramesOnly, useFan);
  // The inverse expresses the corners in the axes of the frame, so the extent is measured along
  // them. The box centre is then carried back: a centre of (0, 0, 5) puts the pose 5 along the
  // frame's z axis from its origin.
  const Geometry::AlignedBox box = boundingBox(selectedFramesOnly, useFan, frame.inverse());
  pose = frame * translation(box.center());
  extent = box.extent();
}

// The z axis is the mean frame normal, leaned towards the direction in which the frame centres
// spread; x follows the frames' mean lateral direction as far as that allows. The origin is the
// centroid of the centres.
Eigen::Matrix4d UltrasoundSweep::mainAxisTransformation(bool selectedFramesOnly, bool useFan) const {
  if (size() == 0)
    return Eigen::Matrix4d::Identity();

  Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
  double w = sizeX();
  double h = sizeY();
  if (useFan) {
    const Geometry::AlignedBox fan = frameGeometry(CoordinateSystem::Image)->bounds();
    toCentre = translation(fan.center());
    w = fan.extent().x();
    h = fan.extent().y();
  }

  Eigen::Vector3d normalSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d lateralSum = Eigen::Vector3d::Zero();
  std::vector<Eigen::Vector3d> centres;
  centres.reserve(static_cast<size_t>(size()));
  for (int i = 0; i < size(); ++i) {
    if (selectedFramesOnly && !selection().isSelected(i, Selection::NonePolicy::Empty))
      continue;
    const Eigen::Matrix4d pose = matrix(i);
    // Normalised so that each summed frame has the same weight, whatever scale its pose carries.
    const Eigen::Vector3d x = pose.block<3, 1>(0, 0).normalized();
    const Eigen::Vector3d y = pose.block<3, 1>(0, 1).normalized();
    centres.push_back((pose * toCentre).block<3, 1>(0, 3));
    normalSum += x.cross(y);
    lateralSum += x;
  }
  // No frame summed, no frame of reference.
  if (centres.empty())
    return Eigen::Matrix4d::Identity();

  Eigen::Vector3d centroid;
  std::array<Eigen::Vector3d, 3> axes;
  Eigen::Vector3d values;
  Geometry::fitAxesPCA(centres, centroid, axes, &values);
  const Eigen::Vector3d& principal = axes[0];
  // The normal sum is divided by the size of the selection, also when every frame was summed:
  // the larger the selection, the less the axis leans towards the spread of the centres. An
  // empty selection divides by the frames summed instead, which keeps the axes finite.
  const size_t selected = selection().size();
  const Eigen::Vector3d meanNormal = normalSum / static_cast<double>(selected > 0 ? selected : centres.size());
  // The sign of a principal axis is arbitrary. This one makes the lean point to the same side as
  // the mean normal, so that it cannot pull z backwards.
  const double sigma = meanNormal.dot(principal) > 0.0 ? values(0) : -values(0);
  const double quarterArea = w * h * 0.25;
  // The spread is weighed against half width times half height: 40 by 50 gives 500, and a spread
  // value of 250 then gives a tilt of 0.5. A zero area gives no tilt instead of a division by
  // zero.
  const double tilt = quarterArea > 0.0 ? sigma / quarterArea : 0.0;

  const Eigen::Vector3d z = (meanNormal + tilt * principal).normalized();
  // The lateral sum need not be perpendicular to z. The two cross products keep just its
  // perpendicular part as x and make the axes right-handed.
  const Eigen::Vector3d y = z.cross(lateralSum).normalized();
  const Eigen::Vector3d x = y.cross(z).normalized();
  return rigidFrame(x, y, z, centroid);
}

// Here the mean x axis is kept exactly and y is corrected to fit, whereas mainAxisTransformation
// gives priority to z. Image size and fan have no influence.
Eigen::Matrix4d UltrasoundSweep::transformationForAxisAlignment() const {
  if (size() == 0)
    return Eigen::Matrix4d::Identity();
  Eigen::Vector3d xSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d ySum = Eigen::Vector3d::Zero();
  for (int i = 0; i < size(); ++i) {
    if (!selection().isSelected(i, Selection::NonePolicy::All))
      continue;
    const Eigen::Matrix4d pose = matrix(i);
    xSum += pose.block<3, 1>(0, 0);
    ySum += pose.block<3, 1>(0, 1);
  }
  const Eigen::Vector3d x = xSum.normalized();
  const Eigen::Vector3d z = x.cross(ySum).normalized();
  const Eigen::Vector3d y = z.cross(x).normalized();
  // An empty selection stands for every frame, here as in the sums above.
  const bool all = selection().isNone();
  const int first = all ? 0 : selection().firstSelected();
  const int last = all ? size() - 1 : selection().lastSelected();
  // The midpoint of the first and last selected frames, not a mean over them: frames at z = 0 and
  // z = 30 give 15, wherever those between lie.
  const Eigen::Vector3d origin = 0.5 * (matrix(first).block<3, 1>(0, 3) + matrix(last).block<3, 1>(0, 3));
  return rigidFrame(x, y, z, origin);
}

// -- frames ------------------------------------------------------------------------------

template <typename T>
void UltrasoundSweep::fromVolume(const TypedImage<T>& volume, int axis) {
  // Axis 2 cuts along z and axis 1 along y; any other value leaves the sweep untouched.
  if (axis != 1 && axis != 2)
    return;
  const ImageDescriptor& vd = volume.descriptor();
  if (vd.channels() != 1)
    throw std::invalid_argument("UltrasoundSweep::fromVolume: the volume has " + std::to_string(vd.channels()) +
                                " channels; only single-channel volumes can be sliced");
  const bool alongZ = axis == 2;
  const int width = vd.width();
  const int height = alongZ ? vd.height() : vd.slices();
  const Eigen::Vector3d& spacing = vd.spacing();

  auto sequence = std::make_unique<TrackingSequence>(std::string());
  ImageDescriptor frameDesc(PixelType::UByte, width, height);
  frameDesc.setSpacing(Eigen::Vector3d(spacing.x(), alongZ ? spacing.y() : spacing.z(), 1.0), vd.isMetric());

  const int n = alongZ ? vd.slices() : vd.height();
  const double step = alongZ ? spacing.z() : spacing.y();
  const double first = -0.5 * n * step;
  auto voxel = [&](int column, int row, int slice) -> T {
    return alongZ ? volume.at(column, row, slice) : volume.at(column, slice, row);
  };

  for (int k = 0; k < n; ++k) {
    // Along y the slices are taken from the far end, 3, 2, 1, 0 for four of them, so that the
    // frames advance in the direction of their normal, world -y.
    const int slice = alongZ ? k : n - 1 - k;
    // Slices of zeros yield no frame. The test uses the raw voxels, so a float slice holding 0.4
    // is kept even though its frame values truncate to 0.
    bool empty = true;
    for (int r = 0; r < height && empty; ++r)
      for (int c = 0; c < width && empty; ++c)
        empty = voxel(c, r, slice) == T(0);
    if (empty)
      continue;

    auto frame = std::make_unique<TypedImage<unsigned char>>(frameDesc);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c)
        frame->at(c, r) = toFrameValue(voxel(c, r, slice));
    add(std::make_shared<SharedImage>(std::move(frame)));

    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // Computed from the slice index and not from the frames added so far, so a skipped slice
    // leaves a gap instead of shifting the later frames.
    const double position = first + slice * step;
    if (alongZ) {
      pose(2, 3) = position;
    } else {
      // Frame x to world x, frame y to world z, frame normal to world -y.
      pose.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
      pose(1, 3) = position;
    }
    // Reached exactly when a frame was added above, which keeps pose and frame indices in step.
    sequence->add(pose);
  }
  addTracking(std::move(sequence));

  if (size() > 0) {
    auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    FrameGeometryUtils::entireImage(*geometry, frameDesc);
    setFrameGeometry(std::move(geometry));
  }
  // Needed besides setFrameGeometry, which does not run when no frame came out of the volume.
  setBoundsDirty();
}

// The template body is in this source file, so other voxel types do not link until they are
// instantiated here; they also need a fitting toFrameValue.
template void UltrasoundSweep::fromVolume<unsigned char>(const TypedImage<unsigned char>&, int);
template void UltrasoundSweep::fromVolume<float>(const TypedImage<float>&, int);

TypedImage<unsigned char>* UltrasoundSweep::typed(int i) const {
  if (i == -1)
    i = focusFrame();
  // Checked after -1 is resolved, so a focus index outside the frames gives null too. Null also
  // stands for a frame of another pixel type.
  if (i < 0 || i >= size())
    return nullptr;
  return dynamic_cast<TypedImage<unsigned char>*>(mem(i));
}

// -- copies ------------------------------------------------------------------------------

std::unique_ptr<UltrasoundSweep> UltrasoundSweep::clone(Flags<CloneOptions> options) const {
  std::unique_ptr<SharedImageSet> copy = createCloneContainer();
  auto* sweep = dynamic_cast<UltrasoundSweep*>(copy.get());
  if (!sweep)
    throw std::logic_error("UltrasoundSweep::clone: the clone container is no UltrasoundSweep");
  cloneInternal(*sweep, options);
  // Until this point the base pointer owns the clone and frees it if copying throws; ownership
  // then moves to the typed pointer.
  copy.release();
  return std::unique_ptr<UltrasoundSweep>(sweep);
}

std::unique_ptr<SharedImageSet> UltrasoundSweep::createCloneContainer() const {
  return std::make_unique<UltrasoundSweep>();
}

void UltrasoundSweep::cloneInternal(SharedImageSet& copy, Flags<CloneOptions> options) const {
  TrackedSharedImageSet::cloneInternal(copy, options);
  if (auto* sweep = dynamic_cast<UltrasoundSweep*>(&copy)) {
    // Runs after the base has copied its part, so that the component the copy now holds reports
    // its changes to the copy and not to this sweep.
    sweep->followGeometryComponent();
    sweep->setBoundsDirty();
  }
}

}  // namespace Velkaron::US
