/*
 * Cuts 2D frames out of a volume by describing them as a small tracked sweep and reslicing the
 * volume along it. computeParameters first yields a centring shift and a frame height;
 * processImages then adds one blank frame and one tracking matrix per angle and hands volume and
 * sweep to the reslicer, whose image output becomes the result. The size and memory checks come
 * before any frame is made, and the GL context has to be current before the reslicer runs.
 */
#include "us/segmentation/FrameFromVolumeOperation.h"

#include "sdk/core/Math.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/DataLogger.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/geometry/FrameGeometryConvex3D.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cmath>

namespace Velkaron::US {

namespace {

Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double radians) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = Math::rotationMatrix(axis, radians);
  return m;
}


}  // namespace

FrameFromVolumeOperation::FrameFromVolumeOperation(const std::vector<double>& initialAngles)
  : Operation("FrameFromVolumeOperation", ML::ProcessingPolicy::Everything) {
  angles.setValue(initialAngles);
}

FrameFromVolumeOperation::~FrameFromVolumeOperation() = default;

void FrameFromVolumeOperation::processBoxes(ML::BoundingBoxSet&) {
  raise("This operation does not support bounding boxes yet.");
}

void FrameFromVolumeOperation::processPoints(ML::KeypointSet&) { raise("This operation does not support points yet."); }

// Without a convex fan the shift is the identity and the height is the volume's z extent. A fan is
// boxed between two corners, depth running along negative z, and the box centre is negated. In
// pyramid mode with depths 10 to 110 and both steering ranges from -30 to 30 degrees, the corners
// are (-55, -55, -110) and (55, 55, -7.5), giving a z shift of 58.75 - 50 = 8.75 and a height of
// 100.
std::pair<Eigen::Matrix4d, double> FrameFromVolumeOperation::computeParameters(const SharedImageSet& volume) {
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  double height = volume.descriptor().extent().z();
  const auto* geometry = volume.components().get<FrameGeometry3D>();
  if (!geometry || !geometry->convex)
    return {transform, height};
  const FrameGeometryConvex3D& convex = *geometry->convex;
  const double r1 = geometry->beamStartDepth, r2 = geometry->beamEndDepth;
  const double a1 = degreesToRadians(convex.steeringLateralMin), a2 = degreesToRadians(convex.steeringLateralSpan);
  const double b1 = degreesToRadians(convex.steeringElevationalMin), b2 = degreesToRadians(convex.steeringElevationalSpan);
  const double z0 = convex.zAxialMin;
  const bool pyramid = convex.pyramidMode;
  const double d = r1 * std::cos(a1) - z0;
  const double e = pyramid ? r2 : r2 - d;
  const double m = std::max(-r1 * std::cos(a1), -r1 * std::cos(a1 + a2));
  double top = pyramid ? m : d + m;
  // For a negative top the smaller cosine gives the higher edge, hence the maximum: -8.66 becomes
  // -7.5 at 30 degrees.
  if (top < 0)
    top = std::max(std::cos(b1) * top, std::cos(b1 + b2) * top);
  const Eigen::Vector3d low(r2 * std::sin(a1), e * std::sin(b1), -e);
  const Eigen::Vector3d high(r2 * std::sin(a1 + a2), e * std::sin(b1 + b2), top);
  transform.block<3, 1>(0, 3) = -(low + high) / 2.0 + Eigen::Vector3d(0, 0, (r1 - r2) / 2.0);
  return {transform, r2 - r1};
}

std::shared_ptr<SharedImageSet> FrameFromVolumeOperation::processImages(std::shared_ptr<SharedImageSet> volume) {
  if (inputIsEmptyOrNull(volume))
    return volume;
  const auto [centring, height] = computeParameters(*volume);
  const Eigen::Vector2i size = outputSize.value();
  // The height is divided by the row count below, so zero has to be refused here.
  if (size.x() < 1 || size.y() < 1)
    raise("\"output_size\" must be positive");
  // Each angle's frame twice: empty, to cut along, and cut, in the volume's pixel type.
  ImageSizeCheck check("the cut frames");
  check.add(Eigen::Vector3d(size.x(), size.y(), 1), 1.0 + static_cast<double>(volume->descriptor(0).pixelSize()),
            static_cast<double>(angles.value().size()));
  if (const std::string problem = check.problem(); !problem.empty())
    raise(fmt::format("Cannot cut frames with an \"output_size\" of {} x {}: {}", size.x(), size.y(), problem));
  auto empty = std::make_unique<TypedImage<uint8_t>>(size.x(), size.y());
  // One spacing serves both axes, so the width follows from the columns: 100 mm over 256 rows is
  // about 0.39 mm, and 512 columns then span 200 mm.
  const double s = height / size.y();
  empty->setSpacing(Eigen::Vector3d(s, s, 1.0), true);

  auto sweep = std::make_shared<UltrasoundSweep>();
  sweep->setUseTimestamps(false);
  auto tracking = std::make_unique<TrackingSequence>();
  tracking->setRegistration(volume->get()->matrix().inverse());
  tracking->setCalibration(rotation(Eigen::Vector3d::UnitX(), -M_PI / 2));
  for (double angle : angles.value()) {
    sweep->add(std::make_shared<SharedImage>(empty->clone()));
    // The turn applies before the shift; in the other order the shift would turn with the angle.
    tracking->add(centring * rotation(rotationAxis.value(), degreesToRadians(angle)));
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromAll(sweep->size()));
  ML::DataLogger::addImage("RefSweep", sweep);

  // Pipelines run operations on worker threads: the reslicing needs a current context there.
  GL::ContextManager::get().ensureLocalContext();
  VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
  // Label values must not be blended: a mean of labels 1 and 3 would read as label 2.
  reslicing.interpolationMode = volume->modality() == Data::Modality::Label ? 0 : 1;
  reslicing.compute();
  if (reslicing.status() != 0)
    raise("Volume reslicing algorithm failed");
  // The first image set found moves out of the list into the caller's shared pointer.
  OwningDataList output = reslicing.takeOutput();
  for (size_t i = 0; i < output.size(); ++i)
    if (dynamic_cast<SharedImageSet*>(output[i]))
      return std::shared_ptr<SharedImageSet>(static_cast<SharedImageSet*>(output.take(i).release()));
  raise("Volume reslicing algorithm failed");
}

}  // namespace Velkaron::US
