// Writes a synthetic tracked ultrasound sweep: frames of speckle inside a convex fan with two
// bright round structures, one pose per frame along a straight line. As a native data file
// (.vkf) the fan, with a prescan layout, is the sweep's frame geometry; as a sequence metafile (.mha) it is a recording
// the way tracking toolkits store one (frames as slices, "Seq_FrameNNNN_..." tracking keys,
// times in seconds), which the freehand import reads back. Demonstrations and screenshots use
// both. With --labels it writes a label phantom instead (a 60 mm cube: background above the skin,
// soft tissue, liver, a vessel and bone, its labels named after acoustic media), for the
// acoustic model and the synthetic sweeps. With --bone it writes a sweep over a curved bone
// surface, for the bone segmentation. With --ct it writes beside the sweep a CT phantom of the
// body under it (OUTPUT-ct.mha), for the probe deformation, the GL simulation and registration to CT, with the
// sweep's frames simulated from it, and the sweep misplaced off it (OUTPUT-moved.vkf) with
// landmark pairs (OUTPUT-landmarks.xml). The
// calibration kinds write what their documented runs need beside OUTPUT: --crossing the two
// sweeps apart and a configuration, --needle the marked needle tips, --cones a pair of sweeps of
// a cone phantom. --clip writes the frames as a grabbed clip (no tracking, each frame twice).
// Every example of the user's guide runs on these files as written. The files of one run are
// written together or not at all, and each is named on standard output.

#include "app/demosweep/BoneSweep.h"
#include "app/demosweep/ConeSweeps.h"
#include "app/demosweep/CtPhantom.h"
#include "app/demosweep/CrossingSweeps.h"
#include "app/demosweep/NeedleSweep.h"
#include "app/demosweep/RegistrationDemo.h"
#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryMetadata.h"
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
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

/// The sweep's frames as a frame grabber records them from the scanner's video output: no
/// tracking, every frame grabbed twice (the grabber runs at twice the scanner's 25 frames a
/// second), the fan known as geometry detection gives it. For the clip processing and the
/// removal of repeated frames.
std::unique_ptr<SharedImageSet> grabbedClip(const UltrasoundSweep& sweep) {
  auto clip = std::make_unique<SharedImageSet>();
  clip->setName("Demo clip");
  clip->setModality(Data::Modality::Ultrasound);
  for (int f = 0; f < sweep.size(); ++f)
    for (int repeat = 0; repeat < 2; ++repeat) {
      const auto& frame = static_cast<const TypedImage<unsigned char>&>(*sweep.mem(f));
      clip->add(std::make_shared<SharedImage>(frame.cloneTyped()));
      clip->setTimestamp(0.02 * (clip->size() - 1), clip->size() - 1);
    }
  clip->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(sweep.frameGeometry().clone());
  return clip;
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
void writeRecording(const UltrasoundSweep& sweep, const std::string& path, AtomicFileSet& files) {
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
    AtomicFileWriter& out = files.add(path);
    out.write(header);
    for (int f = 0; f < sweep.size(); ++f) {
      const MemImage* frame = sweep.mem(f);
      out.write(frame->data(), frame->byteSize());
    }
    out.finish();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot write '" + path + "': " + e.what());
  }
}


/// OUTPUT.vkf -> OUTPUT (the stem the files beside it are named after).
std::string stemOf(std::string_view output) {
  if (output.ends_with(".vkf") || output.ends_with(".mha"))
    output.remove_suffix(4);
  return std::string(output);
}

void saveSweeps(AtomicFileSet& files, const std::vector<const UltrasoundSweep*>& sweeps, const std::string& path) {
  DataList items;
  for (const UltrasoundSweep* sweep : sweeps)
    items.add(const_cast<UltrasoundSweep*>(sweep));
  VelkaronFile(path).save(items, files);
}

/// Two crossing sweeps whose stored calibration is off the true one by 2 mm and 2 degrees in
/// every parameter: together in OUTPUT, one each in OUTPUT-a.vkf and OUTPUT-b.vkf, and
/// OUTPUT-calib.xml, a configuration of the image-based calibration that runs in seconds.
void saveCrossingSweeps(AtomicFileSet& files, const std::string& path, int frames) {
  const Eigen::Matrix4d trueCalibration = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));
  const Eigen::Matrix4d stored = Pose::eulerToMat(Eigen::Vector3d(5, 0, 17), Eigen::Vector3d(6, -4, 5));
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps = crossingSweeps(frames, trueCalibration, stored);
  saveSweeps(files, {sweeps[0].get(), sweeps[1].get()}, path);
  const std::string stem = stemOf(path);
  saveSweeps(files, {sweeps[0].get()}, stem + "-a.vkf");
  saveSweeps(files, {sweeps[1].get()}, stem + "-b.vkf");
  Properties calibration("UltrasoundCalibration");
  calibration.setParam("maxFrames", 12);
  calibration.addSubProperties("SimilarityMeasure")->setParam("mode", 2);  // NCC
  calibration.addSubProperties("Optimizer")->setParam("maxEval", 200);
  PropertiesXml::saveFile(calibration, files, stem + "-calib.xml");
}

/// The demo sweep with a tracked needle, and OUTPUT-marks.xml: the needle tip marked on every
/// third frame as a user would, within a few tenths of a millimetre, in the form the needle
/// calibration reads ("PointsOnImage").
void saveNeedleSweep(AtomicFileSet& files, const std::string& path, UltrasoundSweep& sweep) {
  addTrackedNeedle(sweep);
  saveSweeps(files, {&sweep}, path);
  Properties marks;
  Properties* points = marks.addSubProperties("PointsOnImage");
  std::mt19937 random(7u);
  std::uniform_real_distribution<double> markError(-0.2, 0.2);
  for (int f = 0; f < sweep.size(); f += 3) {
    Properties* point = points->addSubProperties("Point");
    const Eigen::Vector3d tip = demoNeedleTip(f) + Eigen::Vector3d(markError(random), markError(random), 0.0);
    point->setParam("image", tip);
    point->setParam("frame", f);
  }
  PropertiesXml::saveFile(marks, files, stemOf(path) + "-marks.xml");
}

/// Two sweeps of the cone phantom from crossing directions, OUTPUT-a.vkf and OUTPUT-b.vkf,
/// recorded through one calibration and stored with another, a few millimetres and degrees off.
void saveConeSweeps(AtomicFileSet& files, const std::string& path, int frames) {
  const Eigen::Matrix4d recorded = Pose::eulerToMat(Eigen::Vector3d(4, -3, 12), Eigen::Vector3d(5, -8, 20));
  const Eigen::Matrix4d stored = Pose::eulerToMat(Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(0, 0, 0));
  const auto phantom = Velkaron::Test::ConePhantom::standard();
  const std::string stem = stemOf(path);
  for (int i = 0; i < 2; ++i) {
    Demo::ConeSweepLayout layout;
    layout.frames = frames;
    layout.heading = 90.0 * i;
    layout.noise = 4.0;
    layout.seed = 11u + uint32_t(i);
    auto sweep = Demo::coneSweep(phantom, layout, recorded);
    sweep->tracking(-1)->setCalibration(stored);
    sweep->setName(i == 0 ? "Cones A" : "Cones B");
    saveSweeps(files, {sweep.get()}, stem + (i == 0 ? "-a.vkf" : "-b.vkf"));
  }
}

constexpr const char* kUsage =
  "usage: velkaron-demo-sweep OUTPUT.vkf|OUTPUT.mha [FRAMES] [--raw | --crossing | --needle | --bone | --ct | --cones |\n"
  "                           --clip]\n"
  "       velkaron-demo-sweep OUTPUT.vkf --labels\n"
  "  FRAMES      1 to 1000 (default 20; --cones 150)\n"
  "  --raw       (.vkf) attach a prescan set of half the frames and its IQ data\n"
  "  --crossing  (.vkf) two sweeps crossing over a phantom, for probe calibration: both in OUTPUT,\n"
  "              one each in OUTPUT-a.vkf and OUTPUT-b.vkf, and OUTPUT-calib.xml to calibrate them\n"
  "              with; their calibration is 2 mm and 2 degrees per axis off the one they were made\n"
  "              with\n"
  "  --needle    (.vkf) the sweep with a tracked needle whose tip shows on every frame, and\n"
  "              OUTPUT-marks.xml, the tip marked on every third frame, for needle calibration;\n"
  "              its calibration is off the one it was made with\n"
  "  --cones     (.vkf) two crossing sweeps of a cone phantom, OUTPUT-a.vkf and OUTPUT-b.vkf, for\n"
  "              cone calibration; their calibration is off the one they were made with\n"
  "  --bone      (.vkf) a sweep over a curved bone surface, for the bone segmentation\n"
  "  --ct        (.vkf) also a CT phantom of the body under the sweep, OUTPUT-ct.mha, whose GL\n"
  "              simulation the sweep's frames show; the sweep moved off it by 8 mm and 5 degrees,\n"
  "              OUTPUT-moved.vkf, for the registrations to bring back onto OUTPUT.vkf; and\n"
  "              OUTPUT-landmarks.xml, landmark pairs on them\n"
  "  --clip      (.vkf) the frames as a frame grabber records them: no tracking, every frame\n"
  "              twice (grabbed at twice the scanner's rate), the fan as geometry detection gives it\n"
  "  --labels    write a label phantom (120 voxels of 0.5 mm a side, labels named),\n"
  "              OUTPUT-splines.xml, two splines across it for the synthetic sweep, and\n"
  "              OUTPUT-simulation.xml, the same splines in the block the simulations read\n"
  "  --help, -h  this text\n"
  "The files of one run replace earlier ones together, once all are complete; each is named on\n"
  "standard output.\n";

/// What the command line asks for; anything it does not know is refused.
struct Request {
  std::string output;
  int frames = 0;  // 0: the kind's default
  std::string kind;
};

constexpr std::string_view kKinds[] = {"--raw",   "--crossing", "--needle", "--bone",
                                       "--ct",    "--cones",    "--labels", "--clip"};

/// Throws std::invalid_argument with the reason for a command line that cannot be run.
Request parseArguments(int argc, char** argv) {
  Request request;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("-")) {
      if (std::find(std::begin(kKinds), std::end(kKinds), argument) == std::end(kKinds)) {
        throw std::invalid_argument("unknown option '" + std::string(argument) + "'" +
                                    NearestName::didYouMean(argument, {std::begin(kKinds), std::end(kKinds)}));
      }
      if (!request.kind.empty())
        throw std::invalid_argument("give one of " + request.kind + " and " + std::string(argument));
      request.kind = argument;
    } else if (request.output.empty()) {
      request.output = argument;
    } else if (request.frames == 0) {
      request.frames = static_cast<int>(CommandLineNumber::wholeNumber("FRAMES", argument, 1, 1000));
    } else {
      throw std::invalid_argument("unexpected argument '" + std::string(argument) + "'");
    }
  }
  if (request.output.empty())
    throw std::invalid_argument("an OUTPUT file is needed");
  if (request.kind == "--labels" && request.frames != 0)
    throw std::invalid_argument("--labels takes no FRAMES");
  if (request.frames == 0)
    request.frames = request.kind == "--cones" ? 150 : 20;
  const bool metafile = std::string_view(request.output).ends_with(".mha");
  if (metafile && !request.kind.empty())
    throw std::invalid_argument(request.kind + " writes a .vkf file, not '" + request.output + "'");
  if (!metafile && !std::string_view(request.output).ends_with(".vkf"))
    throw std::invalid_argument("OUTPUT must end in .vkf or .mha: '" + request.output + "'" +
                                NearestName::didYouMean(std::filesystem::path(request.output).extension().string(),
                                                        {".vkf", ".mha"}));
  return request;
}

/// Two splines across the label phantom (the skin 3 mm under its top, y pointing down): 20
/// frames of 40 x 40 mm across a 30 mm path along x. Two files, as each reader takes them: the
/// synthetic sweep's keys at the top of `splinesPath`, and the simulations' block
/// "SyntheticUltrasoundSweepAlgorithm" in `simulationPath` (a file holding both would give each
/// reader a block it does not know).
void saveLabelSplines(AtomicFileSet& files, const std::string& splinesPath, const std::string& simulationPath) {
  const auto fill = [](Properties& block) {
    block.setParam("frameCount", 20);
    block.setParam("depth", 40.0);
    block.setParam("probeWidth", 40.0);
    block.addSubProperties("transducerSpline")->setParam("points", std::vector<double>{-15, -27, 0, 0, -27, 0, 15, -27, 0});
    block.addSubProperties("directionSpline")->setParam("points", std::vector<double>{-15, 20, 0, 0, 20, 0, 15, 20, 0});
  };
  Properties splines;
  fill(splines);
  PropertiesXml::saveFile(splines, files, splinesPath);
  Properties simulation;
  fill(*simulation.addSubProperties("SyntheticUltrasoundSweepAlgorithm"));
  PropertiesXml::saveFile(simulation, files, simulationPath);
}

/// Every file a run of `request` writes, OUTPUT first where it is one of them.
std::vector<std::string> outputFiles(const Request& request) {
  const std::string& path = request.output;
  const std::string stem = stemOf(path);
  if (request.kind == "--labels")
    return {path, stem + "-splines.xml", stem + "-simulation.xml"};
  if (request.kind == "--crossing")
    return {path, stem + "-a.vkf", stem + "-b.vkf", stem + "-calib.xml"};
  if (request.kind == "--cones")
    return {stem + "-a.vkf", stem + "-b.vkf"};
  if (request.kind == "--needle")
    return {path, stem + "-marks.xml"};
  if (request.kind == "--ct") {
    const RegistrationDemoFiles names(path);
    return {names.truth, names.ct, names.landmarks, names.moved};
  }
  return {path};
}

/// The run's gate: its files, checked before any work (a FIFO, device or folder in a file's
/// place, a read-only file, a missing folder), replaced only when every one is written.
void listOutputFiles(OutputGate& gate, const Request& request) {
  const std::string namedBy(OutputGate::writer("velkaron-demo-sweep files").namedBy);
  for (const std::string& file : outputFiles(request))
    gate.addOutput({file, namedBy});
  gate.check();
}

void writeDemoData(const Request& request, AtomicFileSet& files) {
  const std::string& path = request.output;
  if (request.kind == "--labels") {
    auto phantom = LabelPhantom::create(120, 0.5);
    VelkaronFile(path).save(DataList{phantom.get()}, files);
    saveLabelSplines(files, stemOf(path) + "-splines.xml", stemOf(path) + "-simulation.xml");
    return;
  }
  if (request.kind == "--crossing")
    return saveCrossingSweeps(files, path, request.frames);
  if (request.kind == "--cones")
    return saveConeSweeps(files, path, request.frames);
  if (request.kind == "--bone") {
    auto sweep = boneSweep(request.frames);
    VelkaronFile(path).save(DataList{sweep.get()}, files);
    return;
  }
  auto sweep = demoSweep(request.frames);
  if (request.kind == "--needle")
    return saveNeedleSweep(files, path, *sweep);
  if (request.kind == "--clip") {
    auto clip = grabbedClip(*sweep);
    VelkaronFile(path).save(DataList{clip.get()}, files);
    return;
  }
  if (request.kind == "--ct") {
    // The sweep shows the phantom as the project's simulation sees it through the fan.
    const std::unique_ptr<SharedImageSet> ct = ctPhantomUnder(*sweep);
    simulateFramesFrom(*ct, *sweep);
    VelkaronFile(path).save(DataList{sweep.get()}, files);
    const RegistrationDemoFiles names(path);
    MetaImageWriter(names.ct).write(*ct, files);
    saveRegistrationDemo(*sweep, names, files);
    return;
  }
  if (request.kind == "--raw")
    attachRawData(*sweep);
  if (std::string_view(path).ends_with(".mha"))
    writeRecording(*sweep, path, files);
  else
    VelkaronFile(path).save(DataList{sweep.get()}, files);
}

}  // namespace

int main(int argc, char** argv) {
  if (CommandLineHelp::asked(argc, argv))
    return CommandLineHelp::printUsage(kUsage);
  Request request;
  try {
    request = parseArguments(argc, argv);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "velkaron-demo-sweep: %s\n%s", error.what(), kUsage);
    return 2;
  }
  try {
    OutputGate gate;
    listOutputFiles(gate, request);
    gate.open();
    VelkaronFile::addPlugin(std::make_unique<SweepVelkaronFilePlugin>());
    AtomicFileSet files;
    writeDemoData(request, files);
    files.commit();
    gate.commit();
    for (const std::string& file : files.targets())
      std::printf("%s\n", file.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velkaron-demo-sweep: %s\n", error.what());
    return 1;
  }
  return ProgramOutput::exitCode(0);
}
