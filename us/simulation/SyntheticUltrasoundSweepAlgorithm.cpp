/*
 * Builds an ultrasound sweep without a recording: frames placed along one spline and looking
 * towards a second one, with pixels that show only the fan's mask. Splines come from a
 * configuration or from attached objects, and the getters decide which one counts. compute()
 * passes them through validate(), whose limits the later arithmetic relies on, and then to
 * buildSweep(), which derives a pose per frame and fills the images, tracking and timestamps
 * together. The result waits in `m_output` until takeOutput() moves it out.
 */
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Slice.h"
#include "sdk/core/Spline.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace Velkaron::US {

namespace {

constexpr const char* kSyntheticSweepCategory = "SyntheticUltrasoundSweepAlgorithm";
constexpr const char* kTransducerBlock = "transducerSpline";
constexpr const char* kDirectionBlock = "directionSpline";
/// Bounds that keep a configuration from asking for unbounded memory or time.
constexpr int kMaxFrames = 10000;
constexpr int kMaxPixels = 4096;
constexpr size_t kMaxControlPoints = 10000;
// 2^31 bytes at one byte per pixel: 2048 frames of 1024 x 1024 just fit, 2049 do not.
constexpr uint64_t kMaxSweepBytes = uint64_t(1) << 31;


/// `count` samples evenly spaced in arc length; a spline of one point gives copies of it.
std::vector<Eigen::Vector3d> samplesOf(const Spline& spline, int count) {
  // front() needs at least one point, which validate() checks before buildSweep() samples
  // anything. Repeating the point keeps the result at `count` entries, so centres and targets can
  // be paired by index.
  if (spline.points().size() < 2)
    return std::vector<Eigen::Vector3d>(static_cast<size_t>(count), spline.points().front());
  std::vector<Eigen::Vector3d> samples;
  spline.getUniformSamples(count, samples, 1e-10);
  return samples;
}

/// The control points of a spline block, or nothing (logged) when the block holds a list that is
/// no sequence of finite 3D points or too many of them. A missing block or key or an empty list
/// gives nothing without a message.
std::optional<std::vector<Eigen::Vector3d>> pointsOf(const Properties* block) {
  if (!block || !block->hasParam("points"))
    return std::nullopt;
  std::vector<double> values;
  const bool read = block->getParam("points", values);
  // An empty list is what an undefined spline's block may hold, so it is no error; configure()
  // then keeps the spline it has.
  if (read && values.empty())
    return std::nullopt;
  const bool finite = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  // Seven numbers, for example, leave a remainder of 1 and the whole list is dropped rather than
  // cut to two points. The limit is tested on the point count, not on the number of values.
  if (!read || values.size() % 3 != 0 || !finite || values.size() / 3 > kMaxControlPoints) {
    Log::error(kSyntheticSweepCategory, fmt::format("Ignoring the points of '{}': they must be up to {} points of three finite "
                                      "numbers each.",
                                      block->name(), kMaxControlPoints));
    return std::nullopt;
  }
  std::vector<Eigen::Vector3d> points;
  // The length is a multiple of three by now, so `i + 2` stays inside the list.
  for (size_t i = 0; i < values.size(); i += 3)
    points.emplace_back(values[i], values[i + 1], values[i + 2]);
  return points;
}

void writeSpline(Properties& block, const Spline& spline) {
  block.setAttribute("hidden", "true");
  // Flattened as x y z in turn, the layout that pointsOf() reads back.
  std::vector<double> values;
  for (const Eigen::Vector3d& point : spline.points())
    values.insert(values.end(), {point.x(), point.y(), point.z()});
  block.setParam("points", values);
}

}  // namespace

bool SyntheticUltrasoundSweepAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  // An empty list is accepted too: the reference data is optional and stays null then.
  if (data.size() > 1)
    return false;
  SharedImageSet* reference = nullptr;
  if (data.size() == 1 && !(reference = dynamic_cast<SharedImageSet*>(data[0])))
    return false;
  if (out)
    *out = new SyntheticUltrasoundSweepAlgorithm(reference);
  return true;
}

SyntheticUltrasoundSweepAlgorithm::SyntheticUltrasoundSweepAlgorithm(SharedImageSet* referenceData)
  : m_referenceData(referenceData) {
  sliceReference.setKind(ParameterBase::KindEnumeration);
  sliceReference.setAttribute("values", "Center,Direction");
  frameGeometry.setKind(ParameterBase::KindEnumeration);
  frameGeometry.setAttribute("values", "Linear,Convex");
  // These start hidden; for `angle`, configuration() decides again each time according to the
  // chosen frame geometry.
  for (ParameterBase* hidden : std::initializer_list<ParameterBase*>{&angle, &sweepDuration, &pixelsX, &pixelsY})
    hidden->setAttribute("hidden", "true");
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&frameCount, "label: 'Number of frames', description: 'frames along the splines, evenly in arc length'"},
    {&slicesPerpendicular, "label: 'Perpendicular slices', description: 'frames stand across the path; off, they "
                           "contain its tangent'"},
    {&sliceReference, "label: 'Slice reference', description: 'the spline whose tangent orients the frames'"},
    {&frameGeometry, "label: 'Frame geometry', description: 'the fan of the frames: Linear or Convex'"},
    {&depth, "label: 'Depth [mm]', description: 'how deep the fan reaches below the transducer'"},
    {&probeWidth, "label: 'Probe width [mm]', description: 'width of the transducer face'"},
    {&angle, "label: 'Angle [deg]', description: 'half opening angle of a convex fan'"},
    {&sweepDuration, "label: 'Duration [s]', description: 'times of the frames run from 0 to this'"},
    {&pixelsX, "label: 'Pixels X', description: 'frame width in pixels'"},
    {&pixelsY, "label: 'Pixels Y', description: 'frame height in pixels'"},
  };
  for (const auto& [parameter, attributes] : texts)
    parameter->setAttributes(attributes);
}

SyntheticUltrasoundSweepAlgorithm::~SyntheticUltrasoundSweepAlgorithm() = default;

std::shared_ptr<const Spline> SyntheticUltrasoundSweepAlgorithm::getTransducerSpline() const {
  // An attached spline takes precedence for as long as its owner keeps it alive; after that the
  // stored one is used again. The returned pointer shares ownership, so the spline cannot vanish
  // while a caller works with it.
  if (auto attached = m_attachedTransducer.lock())
    return attached;
  return m_storedTransducer;
}

std::shared_ptr<const Spline> SyntheticUltrasoundSweepAlgorithm::getDirectionSpline() const {
  if (auto attached = m_attachedDirection.lock())
    return attached;
  return m_storedDirection;
}

void SyntheticUltrasoundSweepAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  // Only the stored spline is replaced. While an attached one is alive, the getter still returns
  // that, and the points read here take effect once it is gone. A block without usable points
  // leaves the stored spline as it was.
  if (auto points = pointsOf(p->subProperties(kTransducerBlock)))
    m_storedTransducer = std::make_shared<Spline>(std::move(*points));
  if (auto points = pointsOf(p->subProperties(kDirectionBlock)))
    m_storedDirection = std::make_shared<Spline>(std::move(*points));
}

void SyntheticUltrasoundSweepAlgorithm::declareConfigureOnly(Properties& declarations) const {
  // A block without a spline holds no points, yet they are what configure() reads there.
  for (const char* spline : {kTransducerBlock, kDirectionBlock})
    declareKey<std::vector<double>>(declareBlock(declarations, spline, ""), "points",
                                    "label: 'Control points', description: 'x y z (mm) of every control point in turn'");
}

void SyntheticUltrasoundSweepAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  // Without a spline the block is declared empty (configure() takes no spline from it), so that
  // hosts can say what a file must hold.
  Properties* transducer = p->addSubProperties(kTransducerBlock);
  // Writes the spline in use, attached or stored, so a configuration saved while one is attached
  // brings its points back later as a stored spline.
  if (const auto spline = getTransducerSpline())
    writeSpline(*transducer, *spline);
  transducer->setAttribute("description", "the path of the probe's centre: \"points\" holds x y z (mm) of every "
                                          "control point in turn");
  transducer->setAttribute("example", "<block name=\"transducerSpline\"><param name=\"points\" "
                                      "value=\"-20 0 0 0 0 0 20 0 0\"/></block>");
  Properties* direction = p->addSubProperties(kDirectionBlock);
  if (const auto spline = getDirectionSpline())
    writeSpline(*direction, *spline);
  direction->setAttribute("description", "the points the probe looks towards, sampled like the transducer spline");
  direction->setAttribute("example", "<block name=\"directionSpline\"><param name=\"points\" "
                                     "value=\"-20 0 40 0 0 40 20 0 40\"/></block>");
  // The half opening angle matters to a convex fan only, so its visibility follows the geometry
  // set at this moment.
  p->setParamAttribute("angle", "hidden", frameGeometry == Convex ? "false" : "true");
}

std::unique_ptr<FrameGeometry> SyntheticUltrasoundSweepAlgorithm::createFrameGeometry() const {
  std::unique_ptr<FrameGeometry> geometry;
  if (frameGeometry == Convex) {
    auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    convex->setOpeningAngle(angle);
    // The chord of the top arc is the probe's width.
    convex->setShortRadius(probeWidth / (2.0 * std::sin(degreesToRadians(angle))));
    geometry = std::move(convex);
  } else {
    auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
    linear->setWidth(probeWidth);
    geometry = std::move(linear);
  }
  geometry->setTopDown(true);
  geometry->setDepth(depth);
  // Replaced by createEmptyImage; metric already, as the geometry's image coordinates ask.
  ImageDescriptor provisional(PixelType::UByte, pixelsX, pixelsY);
  provisional.setSpacing(Eigen::Vector3d::Ones(), true);
  geometry->setImgDesc(provisional);
  return geometry;
}

std::shared_ptr<SharedImage> SyntheticUltrasoundSweepAlgorithm::createEmptyImage(const Slice& slice,
                                                                                 FrameGeometry& geometry) const {
  auto image = std::make_unique<TypedImage<uint8_t>>(pixelsX, pixelsY);
  // The spacing spreads the slice's full extent over the pixels: a half width of 20 mm over 400
  // pixels gives 0.1 mm. The two axes are computed separately, so pixels need not be square.
  image->setSpacing(Eigen::Vector3d(2.0 * slice.halfWidth() / pixelsX, 2.0 * slice.halfHeight() / pixelsY, 1.0), true);
  // Must come before the mask is built, which takes its shape from this geometry. The descriptor
  // stays in the caller's object, which later becomes the sweep's own geometry.
  geometry.setImgDesc(image->descriptor());
  auto mask = std::make_shared<FanMask>(geometry);
  for (int y = 0; y < pixelsY; ++y)
    for (int x = 0; x < pixelsX; ++x)
      image->at(x, y) = mask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero());
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setMask(std::move(mask));
  return shared;
}

// Returns the status and the message for the first problem found, or Success with an empty text.
// The order matters: null pointers are ruled out before a spline is read, and the value ranges
// before the size is calculated. A missing spline is IncompleteInput, an unusable one
// InvalidInput.
std::pair<int, std::string> SyntheticUltrasoundSweepAlgorithm::validate(const Spline* transducer,
                                                                       const Spline* direction) const {
  const bool centerReference = sliceReference == Center;
  if (!transducer)
    return {IncompleteInput, "Transducer center spline is not defined yet."};
  // Only the reference spline supplies tangents, so only it needs two points and a measurable
  // length. With the direction spline as reference, the transducer may be a single point about
  // which the frames turn.
  if (centerReference && transducer->points().size() < 2)
    return {InvalidInput, "Transducer center spline is not correctly defined. At least two points are required."};
  if (centerReference && transducer->getCurveLength(0, 1) < 1e-6)
    return {InvalidInput, "Transducer center spline is too short."};
  if (!direction)
    return {IncompleteInput, "Direction spline is not defined yet."};
  if (!centerReference && direction->points().size() < 2)
    return {InvalidInput, "Direction spline is not correctly defined. At least two points are required."};
  if (!centerReference && direction->getCurveLength(0, 1) < 1e-6)
    return {InvalidInput, "Direction spline is too short."};
  // buildSweep() divides by `frameCount - 1` for both the arc length and the time.
  if (frameCount < 2)
    return {InvalidInput, "Number of frames must be at least two."};
  // A spline only needs one point when it is not the reference, but it cannot be sampled empty.
  if (transducer->points().empty())
    return {InvalidInput, "Transducer center spline has no points yet. At least one point is required."};
  if (direction->points().empty())
    return {InvalidInput, "Direction spline has no points yet. At least one point is required."};
  const bool convexAngleFits = frameGeometry != Convex || (angle > 0.0 && angle < 90.0);
  // The conditions are written as negated "in range" tests, so that a NaN, which fails every
  // comparison, is refused as well. The angle is checked for convex fans only.
  if (frameCount > kMaxFrames || (sliceReference != Center && sliceReference != Direction) ||
      (frameGeometry != Linear && frameGeometry != Convex) || !(depth > 0.0 && std::isfinite(depth.value())) ||
      !(probeWidth > 0.0 && std::isfinite(probeWidth.value())) || !convexAngleFits ||
      !(sweepDuration >= 0.0 && std::isfinite(sweepDuration.value())) || pixelsX < 1 || pixelsX > kMaxPixels ||
      pixelsY < 1 || pixelsY > kMaxPixels)
    return {InvalidInput, fmt::format("Sweep settings out of range: frameCount at most {}, positive depth and "
                                      "probeWidth, angle between 0 and 90 degrees (convex), sweepDuration of at "
                                      "least 0, pixelsX and pixelsY from 1 to {}.",
                                      kMaxFrames, kMaxPixels)};
  // Each limit alone still allows a sweep of 160 GB; the frames are made in memory at once.
  const uint64_t bytes =
    static_cast<uint64_t>(frameCount) * static_cast<uint64_t>(pixelsX) * static_cast<uint64_t>(pixelsY);
  // The factors were widened to 64 bits before multiplying, as their product can exceed an int.
  // The shift by 20 in the message turns bytes into units of 1024 x 1024.
  if (bytes > kMaxSweepBytes)
    return {InvalidInput, fmt::format("Sweep too large: a \"frameCount\" of {} frames of \"pixelsX\" x \"pixelsY\" "
                                      "{} x {} would need {} MB; frameCount x pixelsX x pixelsY must stay at most {} "
                                      "bytes.",
                                      frameCount.value(), pixelsX.value(), pixelsY.value(), bytes >> 20, kMaxSweepBytes)};
  ImageSizeCheck check("the synthetic frames");
  check.add(Eigen::Vector3d(pixelsX, pixelsY, 1), 1.0, frameCount);
  if (const std::string problem = check.problem(); !problem.empty())
    return {InvalidInput, fmt::format("Cannot make a \"frameCount\" of {} frames of \"pixelsX\" x \"pixelsY\" {} "
                                      "x {}: {}",
                                      frameCount.value(), pixelsX.value(), pixelsY.value(), problem)};
  return {Success, {}};
}

void SyntheticUltrasoundSweepAlgorithm::compute() {
  // Both pointers are held until the end, so an attached spline released by its owner meanwhile
  // stays valid for the whole build.
  const std::shared_ptr<const Spline> transducer = getTransducerSpline();
  const std::shared_ptr<const Spline> direction = getDirectionSpline();
  const auto [status, message] = validate(transducer.get(), direction.get());
  // A refused configuration returns before the reset below, so the earlier sweep is still there to
  // be taken.
  if (status != Success) {
    Log::error(kSyntheticSweepCategory, message);
    setStatus(status);
    return;
  }
  // The new sweep replaces the earlier one from the start: a failed build leaves none.
  m_output.reset();
  std::string error;
  m_output = buildSweep(*transducer, *direction, error);
  if (!m_output) {
    Log::error(kSyntheticSweepCategory, error);
    setStatus(InvalidInput);
    return;
  }
  setStatus(Success);
}

// Samples both splines at the same number of positions, builds an orthonormal frame for each pair
// and adds image, tracking pose and timestamp in step. The first frame without a usable
// orientation ends the build: `error` then says why and null is returned, so no partial sweep gets
// out. Expects input that validate() has accepted.
std::unique_ptr<UltrasoundSweep> SyntheticUltrasoundSweepAlgorithm::buildSweep(const Spline& transducer,
                                                                              const Spline& direction,
                                                                              std::string& error) {
  const int n = frameCount;
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->setName("Synthetic sweep");  // the data list shows it by this name
  auto tracking = std::make_unique<TrackingSequence>("");
  std::unique_ptr<FrameGeometry> geometry = createFrameGeometry();

  // Half extents of the frame image, and the fan's offset so that the image's top edge passes
  // through the transducer face (convex: through the ends of the top arc).
  double halfWidth = probeWidth / 2.0, halfHeight = depth / 2.0;
  // In the linear case the image is exactly as large as the fan, so moving up by half the height
  // puts the fan's top on the image's top edge.
  Eigen::Vector2d offset(0.0, -halfHeight);
  if (const FrameGeometryConvex* convex = geometry->asConvex()) {
    const double a = degreesToRadians(angle);
    // The bottom arc is the widest part, and the image reaches from the ends of the top arc down
    // to the lowest point of the bottom one. Radii of 60 and 160 mm at 30 degrees give a half
    // width of 80, a half height of (160 - 51.96) / 2 = 54.02 and an offset of 8.04 - 54.02 =
    // -45.98.
    halfWidth = convex->longRadius() * std::sin(a);
    halfHeight = (convex->longRadius() - convex->shortRadius() * std::cos(a)) / 2.0;
    offset = Eigen::Vector2d(0.0, convex->shortRadius() * (1.0 - std::cos(a)) - halfHeight);
  }
  // Has to precede the loop, because the first frame's mask is made from this geometry.
  geometry->setOffset(offset);

  const bool centerReference = sliceReference == Center;
  const Spline& reference = centerReference ? transducer : direction;
  const double referenceLength = reference.getCurveLength(0, 1);
  // Centre i and target i belong to the same frame, although the two splines may differ in length:
  // both are divided by their own arc length.
  const std::vector<Eigen::Vector3d> centres = samplesOf(transducer, n);
  const std::vector<Eigen::Vector3d> targets = samplesOf(direction, n);

  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d towards = targets[i] - centres[i];
    // Without a distance between the points there is no depth axis to normalise. A NaN is not less
    // than the limit, so it passes here and is caught by the finite check below.
    if (towards.norm() < 1e-6) {
      error = fmt::format("Depth direction for frame {} is numerically unstable. Try increasing the distance "
                          "between the center and direction spline.",
                          i);
      return nullptr;
    }
    const Eigen::Vector3d y = towards.normalized();
    // The tangent is taken at the same even steps as the samples: a length of 40 mm and five
    // frames give 0, 10, 20, 30 and 40 mm.
    const Eigen::Vector3d t =
      reference.evaluateTangent(reference.arcLengthToSplineCoord(referenceLength / (n - 1) * i, 1e-10));
    // Finite control points far apart overflow in the spline's arithmetic: what it gives is
    // checked, not only its points.
    if (!std::isfinite(referenceLength) || !centres[i].allFinite() || !targets[i].allFinite() || !t.allFinite()) {
      error = fmt::format("The splines give no finite pose for frame {}: their control points lie too far apart.", i);
      return nullptr;
    }
    if (t.norm() < 1e-6) {
      error = fmt::format("Spline tangent for frame {} is numerically unstable. Try increasing the length of the "
                          "{}spline.",
                          i, centerReference ? "Center" : "Direction");
      return nullptr;
    }
    // The test compares directions: with the tangent's length in it, a long spline would
    // pass a tangent lying along the depth axis.
    const Eigen::Vector3d tangent = t.normalized();
    // Refuses directions within about 0.26 degrees of each other. Opposite directions have a dot
    // product of -1 and pass, which leaves them to the cross product's length below.
    if (std::abs(y.dot(tangent) - 1.0) < 1e-5) {
      error = fmt::format("Spline tangent and depth direction for frame {} are almost identical, rendering image "
                          "orientation unstable.",
                          i);
      return nullptr;
    }
    // Perpendicular to both the path and the depth axis, so the image plane contains the two. Its
    // length is the sine of the angle between them and has to be normalised.
    Eigen::Vector3d normal = tangent.cross(y);
    // Pointing against each other leaves no plane either; a frame never gets a degenerate pose.
    if (normal.norm() < 1e-6) {
      error = fmt::format("Spline tangent and depth direction for frame {} are parallel, leaving the image plane "
                          "undefined.",
                          i);
      return nullptr;
    }
    normal.normalize();
    // Turns the plane by 90 degrees about the depth axis. With the tangent along X and depth along
    // Z, the normal changes from -Y to +X, so the path now runs through the frame instead of
    // within it.
    if (slicesPerpendicular)
      normal = y.cross(normal).normalized();
    // Already of unit length, since `y` and `normal` are perpendicular unit vectors. The order of
    // the factors makes x, y and normal a right-handed system.
    const Eigen::Vector3d x = y.cross(normal);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 0) = x;
    pose.block<3, 1>(0, 1) = y;
    pose.block<3, 1>(0, 2) = normal;
    // The pose's origin is the middle of the image, half its height below the transducer centre
    // along the depth axis. That puts the middle of the top edge on the spline.
    pose.block<3, 1>(0, 3) = centres[i] + halfHeight * y;
    const Slice slice(pose, halfWidth, halfHeight);

    std::shared_ptr<SharedImage> image =
      sweep->size() == 0 ? createEmptyImage(slice, *geometry) : std::shared_ptr<SharedImage>(sweep->get(0)->clone());
    sweep->add(std::move(image));
    // Five frames over 10 s get 0, 2.5, 5, 7.5 and 10 s. The tracking entry and the image
    // timestamp must use the same value, as it is what relates a pose to its frame; a duration of
    // 0 gives all frames the same time.
    const double time = sweepDuration / (n - 1) * i;
    tracking->add(pose, time, 1.0);
    sweep->setTimestamp(time, i);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setUseTimestamps(true);
  // Handed over last, because createEmptyImage() still needs the geometry inside the loop; the
  // pointer is null afterwards.
  sweep->setFrameGeometry(std::move(geometry));
  sweep->properties().setParam("topDown", true);
  // Selects all frames and puts the focus on the first.
  Selection all = Selection::fromAll(n);
  all.setFocus(0);
  sweep->setSelection(all);
  return sweep;
}

OwningDataList SyntheticUltrasoundSweepAlgorithm::takeOutput() {
  OwningDataList list;
  // Moving the sweep out leaves `m_output` null, so a second call without another compute()
  // returns an empty list.
  if (m_output)
    list.add(std::move(m_output));
  return list;
}

std::string SyntheticUltrasoundSweepAlgorithm::dataHandedOut() const {
  return "the synthetic sweep";
}

}  // namespace Velkaron::US
