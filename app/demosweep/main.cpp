// Writes a synthetic tracked ultrasound sweep: frames of speckle inside a convex fan with two
// bright round structures, one pose per frame along a straight line. As a native data file
// (.vkf) the fan, with a prescan layout, is the sweep's frame geometry; as a sequence metafile (.mha) it is a recording
// the way tracking toolkits store one (frames as slices, "Seq_FrameNNNN_..." tracking keys,
// times in seconds), which the freehand import reads back. Demonstrations and screenshots use
// both. With --labels it writes a label phantom instead (a 60 mm cube of air, soft tissue, liver,
// a vessel and bone, its labels named after acoustic media), for the acoustic model and the
// synthetic sweeps. With --bone it writes a sweep over a curved bone surface, for the bone
// segmentation. With --ct it writes beside the sweep a CT phantom of the body under it
// (OUTPUT-ct.mha), for the probe deformation, the GL simulation and registration to CT.

#include "app/demosweep/BoneSweep.h"
#include "app/demosweep/CtPhantom.h"
#include "app/demosweep/CrossingSweeps.h"
#include "app/demosweep/NeedleSweep.h"
#include "sdk/core/AtomicFileWriter.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/rawdata/RawDataComponent.h"
#include "us/simulation/LabelPhantom.h"
#include "us/sweep/SweepVelkaronFilePlugin.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace Velkaron;
using namespace Velkaron::US;

constexpr int kSize = 256;
constexpr double kSpacing = 0.2;  // mm: frames of 51.2 x 51.2 mm

std::unique_ptr<FrameGeometry> demoFan(const ImageDescriptor& descriptor) {
  // Top of the fan 2.6 mm below the upper edge, 45 mm deep, 25 degrees to each side. Its prescan
  // layout, 128 beams of 225 samples (0.2 mm apart), lets scan conversion take the frames there.
  auto fan =
    FrameGeometryUtils::createConvex(CoordinateSystem::Image, descriptor, {0.0, -23.0}, 25.0, 15.0, 60.0, true);
  ImageDescriptor prescan(PixelType::UByte, 128, 225);
  prescan.setSpacing(Eigen::Vector3d(0.2, kSpacing, 1.0), true);
  fan->setImgDescPrescan(prescan);
  return fan;
}

std::unique_ptr<UltrasoundSweep> demoSweep(int frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->setName("Demo sweep");
  auto tracking = std::make_unique<TrackingSequence>("Demo tracking");
  std::mt19937 random(20240611u);
  std::gamma_distribution<double> speckle(2.0, 30.0);
  std::unique_ptr<FrameGeometry> fan;
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<unsigned char>>(kSize, kSize);
    image->setSpacing(Eigen::Vector3d(kSpacing, kSpacing, 1.0), true);
    if (!fan)
      fan = demoFan(image->descriptor());
    const ImageDescriptor& descriptor = image->descriptor();
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        const Eigen::Vector3d p = descriptor.pixelToImage(Eigen::Vector3d(x, y, 0));
        if (!fan->contains(p.head<2>()))
          continue;
        // Two round structures that drift across the sweep, brighter than the tissue.
        const double drift = 0.3 * f;
        const double a = (p.head<2>() - Eigen::Vector2d(-6.0 + drift, 5.0)).norm();
        const double b = (p.head<2>() - Eigen::Vector2d(8.0, 14.0 - drift)).norm();
        double value = speckle(random);
        if (a < 5.0 || b < 3.5)
          value = 150.0 + 0.5 * value;
        else if (std::abs(a - 5.5) < 0.6 || std::abs(b - 4.0) < 0.6)
          value = 230.0;
        image->at(x, y) = static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
      }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(0.04 * f, f);  // 25 frames a second
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = 0.5 * f;
    tracking->add(pose, 0.04 * f);
  }
  sweep->addTracking(std::move(tracking));
  // Every frame selected, as an imported recording has them, so the sweep compounds as it is.
  Selection all = Selection::fromAll(frames);
  all.setFocus(0);
  sweep->setSelection(all);
  sweep->setFrameGeometry(std::move(fan));
  auto* metadata = sweep->components().getOrCreate<UltrasoundMetadata>();
  metadata->device = "Synthetic";
  metadata->probe = "C5-2 (synthetic)";
  metadata->endDepth = 45.0;
  return sweep;
}

/// The sweep's frames in the fan's prescan layout, sampled at each beam and depth sample (nearest
/// pixel): a raw set of `rawFrames` frames taken evenly over the sweep.
std::unique_ptr<SharedImageSet> demoRawSet(const UltrasoundSweep& sweep, int rawFrames) {
  const FrameGeometry& fan = sweep.frameGeometry();
  const ImageDescriptor prescan = fan.imgDescPrescan();
  const ImageDescriptor frameDesc = sweep.descriptor(0);
  auto raw = std::make_unique<SharedImageSet>();
  raw->setName("Demo prescan");
  raw->setModality(Data::Modality::Ultrasound);
  for (int r = 0; r < rawFrames; ++r) {
    const int f = rawFrames > 1 ? r * (sweep.size() - 1) / (rawFrames - 1) : 0;
    const auto& frame = static_cast<const TypedImage<unsigned char>&>(*sweep.mem(f));
    auto image = std::make_unique<TypedImage<unsigned char>>(prescan.width(), prescan.height());
    image->setSpacing(prescan.spacing(), true);
    for (int j = 0; j < prescan.height(); ++j)
      for (int i = 0; i < prescan.width(); ++i) {
        const Eigen::Vector2d uv((i + 0.5) / prescan.width(), (j + 0.5) / prescan.height());
        const Eigen::Vector2d mm = fan.transformPoint(uv, FrameGeometry::PrescanToFrame);
        const Eigen::Vector3d px = frameDesc.imageToPixel(Eigen::Vector3d(mm.x(), mm.y(), 0)).array().round();
        const bool inside = px.x() >= 0 && px.y() >= 0 && px.x() < frameDesc.width() && px.y() < frameDesc.height();
        image->at(i, j) = inside ? frame.at(static_cast<int>(px.x()), static_cast<int>(px.y())) : 0;
      }
    raw->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return raw;
}

/// IQ data of the prescan set: the envelope is the prescan value, the phase turns along depth.
std::unique_ptr<SharedImageSet> demoIQSet(const SharedImageSet& raw) {
  auto iq = std::make_unique<SharedImageSet>();
  iq->setName("Demo IQ");
  iq->setModality(Data::Modality::Ultrasound);
  for (int k = 0; k < raw.size(); ++k) {
    const auto& frame = static_cast<const TypedImage<unsigned char>&>(*raw.mem(k));
    const ImageDescriptor& d = frame.descriptor();
    auto image = std::make_unique<TypedImage<float>>(d.width(), d.height(), 1, 2);
    image->setSpacing(d.spacing(), true);
    for (int j = 0; j < d.height(); ++j)
      for (int i = 0; i < d.width(); ++i) {
        const double phase = std::remainder(0.8 * j, 2.0 * M_PI);
        image->at(i, j, 0, 0) = static_cast<float>(frame.at(i, j) * std::cos(phase));
        image->at(i, j, 0, 1) = static_cast<float>(frame.at(i, j) * std::sin(phase));
      }
    iq->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return iq;
}

void attachRawData(UltrasoundSweep& sweep) {
  auto component = std::make_unique<RawDataComponent>();
  auto raw = demoRawSet(sweep, std::max(1, sweep.size() / 2));
  auto iq = demoIQSet(*raw);
  component->addRawData(std::move(raw), RawDataComponent::Raw);
  component->addRawData(std::move(iq), RawDataComponent::IQ);
  sweep.components().add(std::move(component));
}

// A sequence metafile: one uncompressed 8-bit volume whose slices are the frames, with the probe
// pose and the time of each frame in the header.
void writeRecording(const UltrasoundSweep& sweep, const std::string& path) {
  const ImageDescriptor& d = sweep.get(0)->descriptor();
  std::string header = fmt::format(
      "ObjectType = Image\nNDims = 3\nAnatomicalOrientation = RAI\nBinaryData = True\n"
      "BinaryDataByteOrderMSB = False\nCenterOfRotation = 0 0 0\nCompressedData = False\n"
      "DimSize = {} {} {}\nElementNumberOfChannels = 1\nElementSpacing = {} {} 1\nElementType = MET_UCHAR\n"
      "Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nUltrasoundImageOrientation = MF\n"
      "UltrasoundImageType = BRIGHTNESS\n",
      d.width(), d.height(), sweep.size(), d.spacing().x(), d.spacing().y());
  const TrackingSequence* tracking = sweep.tracking(-1);
  for (int f = 0; f < sweep.size(); ++f) {
    const Eigen::Matrix4d& pose = tracking->matrix(f);
    std::string numbers;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        numbers += fmt::format("{}{:g}", numbers.empty() ? "" : " ", pose(r, c));
    header += fmt::format("Seq_Frame{:0>4d}_ProbeToTrackerTransform = {}\n", f, numbers);
    header += fmt::format("Seq_Frame{:0>4d}_ProbeToTrackerTransformStatus = OK\n", f);
    header += fmt::format("Seq_Frame{:0>4d}_Timestamp = {:.6f}\n", f, sweep.timestamp(f));
    header += fmt::format("Seq_Frame{:0>4d}_ImageStatus = OK\n", f);
  }
  header += "ElementDataFile = LOCAL\n";

  // Written aside and renamed, so a cut-off write never leaves a half recording behind.
  try {
    AtomicFileWriter out(path);
    out.write(header);
    for (int f = 0; f < sweep.size(); ++f) {
      const MemImage* frame = sweep.mem(f);
      out.write(frame->data(), frame->byteSize());
    }
    out.commit();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot write '" + path + "': " + e.what());
  }
}


/// Two crossing sweeps whose stored calibration is off the true one by 2 mm and 2 degrees in
/// every parameter.
void saveCrossingSweeps(const std::string& path, int frames) {
  const Eigen::Matrix4d trueCalibration = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));
  const Eigen::Matrix4d stored = Pose::eulerToMat(Eigen::Vector3d(5, 0, 17), Eigen::Vector3d(6, -4, 5));
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps = crossingSweeps(frames, trueCalibration, stored);
  VelkaronFile(path).save(DataList{sweeps[0].get(), sweeps[1].get()});
}

/// OUTPUT.vkf -> OUTPUT-ct.mha.
std::string ctPhantomPath(std::string_view output) {
  if (output.ends_with(".vkf") || output.ends_with(".mha"))
    output.remove_suffix(4);
  return std::string(output) + "-ct.mha";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: velkaron-demo-sweep OUTPUT.vkf|OUTPUT.mha [FRAMES] [--raw | --crossing | --needle | --bone | --ct]\n"
                         "       velkaron-demo-sweep OUTPUT.vkf --labels\n"
                         "  --raw       (.vkf) attach a prescan set of half the frames and its IQ data\n"
                         "  --crossing  (.vkf) two sweeps crossing over a phantom, for probe calibration;\n"
                         "              their calibration is 2 mm and 2 degrees off the one they were made with\n"
                         "  --needle    (.vkf) the sweep with a tracked needle whose tip shows on every frame,\n"
                         "              for needle calibration; its calibration is off the one it was made with\n"
                         "  --bone      (.vkf) a sweep over a curved bone surface, for the bone segmentation\n"
                         "  --ct        (.vkf) also a CT phantom of the body under the sweep, OUTPUT-ct.mha\n"
                         "  --labels    write a label phantom (120 voxels of 0.5 mm a side, labels named)\n");
    return argc < 2 ? 2 : 0;
  }
  const std::string_view last = argv[argc - 1];
  if (last == "--labels") {
    try {
      auto phantom = LabelPhantom::create(120, 0.5);
      VelkaronFile(argv[1]).save(DataList{phantom.get()});
    } catch (const std::exception& error) {
      std::fprintf(stderr, "velkaron-demo-sweep: %s\n", error.what());
      return 1;
    }
    return 0;
  }
  const bool withRawData = last == "--raw";
  const bool crossing = last == "--crossing";
  const bool needle = last == "--needle";
  const bool bone = last == "--bone";
  const bool ct = last == "--ct";
  const int frames = argc > 2 && !std::string_view(argv[2]).starts_with("--") ? std::atoi(argv[2]) : 20;
  if (frames < 1 || frames > 1000) {
    std::fprintf(stderr, "velkaron-demo-sweep: FRAMES must be 1..1000\n");
    return 2;
  }
  try {
    VelkaronFile::addPlugin(std::make_unique<SweepVelkaronFilePlugin>());
    if (crossing) {
      saveCrossingSweeps(argv[1], frames);
      return 0;
    }
    if (bone) {
      auto sweep = boneSweep(frames);
      VelkaronFile(argv[1]).save(DataList{sweep.get()});
      return 0;
    }
    auto sweep = demoSweep(frames);
    if (withRawData)
      attachRawData(*sweep);
    if (needle)
      addTrackedNeedle(*sweep);
    if (std::string_view(argv[1]).ends_with(".mha"))
      writeRecording(*sweep, argv[1]);
    else
      VelkaronFile(argv[1]).save(DataList{sweep.get()});
    if (ct)
      MetaImageWriter(ctPhantomPath(argv[1])).write(*ctPhantomUnder(*sweep));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velkaron-demo-sweep: %s\n", error.what());
    return 1;
  }
  return 0;
}
