/*
 * Builds small synthetic data sets and pairs each with a description in one table. The table holds
 * functions rather than data, so nothing is built until one is called, and each call hands the
 * caller a fresh list. The sweep, frame and volume builders share one image function, and the
 * sweep with a needle extends the plain sweep.
 */
#include "us/plugin/ExampleInputs.h"

#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/FrameGrabbingConfigComponent.h"
#include "us/simulation/LabelPhantom.h"
#include "us/sweep/UltrasoundSweep.h"

#include <memory>
#include <utility>

namespace Velkaron::US {

namespace {

constexpr int kFrames = 6;
// At 0.5 mm per pixel a frame measures 16 mm by 16 mm, and a volume with as many slices is a 16 mm
// cube.
constexpr int kSize = 32;
constexpr double kSpacing = 0.5;

std::unique_ptr<TypedImage<unsigned char>> exampleFrame(int channels = 1, int slices = 1) {
  auto image = std::make_unique<TypedImage<unsigned char>>(kSize, kSize, slices, channels);
  image->setSpacing(Eigen::Vector3d(kSpacing, kSpacing, kSpacing), true);
  image->fill(100);
  return image;
}

/// A tracked sweep with a convex fan (and its prescan layout), every frame selected.
std::unique_ptr<UltrasoundSweep> exampleSweep(int channels = 1) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->setName("Example sweep");
  auto tracking = std::make_unique<TrackingSequence>("Example tracking");
  // Frame f and its pose share the timestamp 40 * f, so frame 3 at 120 has a pose sample at
  // exactly its time, with z = 1.5.
  for (int f = 0; f < kFrames; ++f) {
    sweep->add(std::make_shared<SharedImage>(exampleFrame(channels)));
    sweep->setTimestamp(40.0 * f, f);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = 0.5 * f;
    tracking->add(pose, 40.0 * f);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromAll(kFrames));
  // Needs the frames added above, because the fan is laid out from the descriptor of frame 0.
  auto fan = FrameGeometryUtils::createConvex(CoordinateSystem::Image, sweep->descriptor(0), {0.0, -4.0}, 25.0,
                                              2.0, 14.0, true);
  // 24 samples of 0.5 mm span 12 mm, the difference between the 2.0 and 14.0 passed to the fan.
  ImageDescriptor prescan(PixelType::UByte, 16, 24);
  prescan.setSpacing(Eigen::Vector3d(kSpacing, kSpacing, 1.0), true);
  fan->setImgDescPrescan(prescan);
  sweep->setFrameGeometry(std::move(fan));
  return sweep;
}

/// A sweep that also tracks a needle (its second stream), as the needle calibration takes.
std::unique_ptr<UltrasoundSweep> exampleSweepWithNeedle() {
  auto sweep = exampleSweep();
  auto needle = std::make_unique<TrackingSequence>("Example needle");
  for (int f = 0; f < kFrames; ++f) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The needle moves along x, from 0 to 5, while the sweep's poses move along z, so the two
    // streams differ in all but the first sample. The timestamps match those of the frames.
    pose(0, 3) = 1.0 * f;
    needle->add(pose, 40.0 * f);
  }
  sweep->addTracking(std::move(needle));
  return sweep;
}

/// Ultrasound frames without tracking, poses, or a fan, as a grabbed clip arrives.
std::unique_ptr<SharedImageSet> exampleFrames(Data::Modality modality = Data::Modality::Ultrasound,
                                              int count = kFrames) {
  auto frames = std::make_unique<SharedImageSet>();
  frames->setName("Example frames");
  frames->setModality(modality);
  for (int f = 0; f < count; ++f)
    frames->add(std::make_shared<SharedImage>(exampleFrame()));
  return frames;
}

std::unique_ptr<SharedImageSet> exampleVolume() {
  auto volume = std::make_unique<SharedImageSet>();
  volume->setName("Example volume");
  volume->setModality(Data::Modality::Ultrasound);
  // One image with 32 slices makes this a volume; exampleFrames() instead adds separate images of
  // one slice each.
  volume->add(std::make_shared<SharedImage>(exampleFrame(1, kSize)));
  return volume;
}

// Items are taken by value because unique pointers can only be moved in. The comma fold adds them
// from left to right, so the list keeps the argument order, which the entry with a sweep and a
// volume depends on.
template <typename... Items>
OwningDataList listOf(Items... items) {
  OwningDataList list;
  (list.add(std::move(items)), ...);
  return list;
}

}  // namespace

std::vector<AlgorithmFactory::ExampleInput> ExampleInputs::all() {
  return {
    {"nothing", [] { return OwningDataList(); }},
    {"one sweep", [] { return listOf(exampleSweep()); }},
    {"several sweeps", [] { return listOf(exampleSweep(), exampleSweep()); }},
    {"a colour sweep", [] { return listOf(exampleSweep(3)); }},
    {"ultrasound frames without tracking", [] { return listOf(exampleFrames()); }},
    {"frames with a frame-grabbing configuration",
     [] {
       // One frame: a configuration holds one preset per frame.
       auto frames = exampleFrames(Data::Modality::Ultrasound, 1);
       frames->components().getOrCreate<FrameGrabbingConfigComponent>();
       return listOf(std::move(frames));
     }},
    {"an ultrasound volume", [] { return listOf(exampleVolume()); }},
    // Before the ultrasound volume: the registrations' help then gives their defaults against CT
    // (slice-to-volume: LC2), the volume they are made for.
    {"a CT volume and a sweep",
     [] {
       auto ct = exampleVolume();
       ct->setName("Example CT");
       // The voxels are those of the ultrasound volume; only the name and modality tell this CT
       // apart.
       ct->setModality(Data::Modality::CT);
       return listOf(std::move(ct), exampleSweep());
     }},
    // The sweep first: of two ultrasound image sets, reslicing takes the first as the sweep.
    {"a sweep and a volume", [] { return listOf(exampleSweep(), exampleVolume()); }},
    {"label frames and their sweep",
     [] { return listOf(exampleFrames(Data::Modality::Label), exampleSweep()); }},
    {"a label map with named labels", [] { return listOf(LabelPhantom::create(kSize, kSpacing)); }},
    {"a label map without names (as segmentation tools write it)",
     [] {
       auto labels = LabelPhantom::create(kSize, kSpacing);
       // The phantom arrives with its label names in this component; dropping it leaves the same
       // label image without them.
       labels->components().remove(labels->components().get<LabelDataComponent>());
       return listOf(std::move(labels));
     }},
    {"a sweep with a tracked needle", [] { return listOf(exampleSweepWithNeedle()); }},
  };
}

}  // namespace Velkaron::US
