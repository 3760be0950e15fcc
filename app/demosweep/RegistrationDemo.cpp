#include "app/demosweep/RegistrationDemo.h"

#include "app/demosweep/CtPhantom.h"

#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <random>

namespace Velkaron::US {

namespace {

/// The sweep's centre in world: the mean of its frames' centres.
Eigen::Vector3d sweepCentre(const UltrasoundSweep& sweep) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (int i = 0; i < sweep.size(); ++i)
    sum += sweep.matrix(i).block<3, 1>(0, 3);
  return sum / double(sweep.size());
}

/// Landmarks a user would pick on the demo sweep: the centres of the vessels' cross-sections
/// on its first, middle and last frames (image millimetres).
struct FrameMark {
  int frame;
  Eigen::Vector3d image;
};

std::vector<FrameMark> landmarksOn(const UltrasoundSweep& sweep) {
  std::vector<FrameMark> marks;
  for (int frame : {0, sweep.size() / 2, sweep.size() - 1})
    for (const Eigen::Vector3d& centre : ctPhantomVesselCentres(sweep, frame))
      marks.push_back({frame, centre});
  return marks;
}

Properties& addPoint(Properties& set, const std::string& name, const Eigen::Vector3d& world) {
  Properties* point = set.addSubProperties("Point");
  point->setParam("world", world);
  point->setParam("name", name);
  point->setParam("selected", true);
  return *point;
}

}  // namespace

RegistrationDemoFiles::RegistrationDemoFiles(const std::string& output) : truth(output) {
  const std::string stem = output.ends_with(".vkf") ? output.substr(0, output.size() - 4) : output;
  ct = stem + "-ct.mha";
  moved = stem + "-moved.vkf";
  landmarks = stem + "-landmarks.xml";
}

Eigen::Matrix4d demoMisplacement(const UltrasoundSweep& sweep) {
  return Pose::aboutCentre(Eigen::Vector3d(6.0, -4.0, 3.5), Eigen::Vector3d(3.0, -3.0, 2.0), sweepCentre(sweep));
}

void saveRegistrationDemo(UltrasoundSweep& sweep, const RegistrationDemoFiles& names, AtomicFileSet& files) {
  const UltrasoundSweep& truth = sweep;
  Properties landmarks;
  Properties* pairs = landmarks.addSubProperties("pointCorrespondences");
  Properties* onSweep = pairs->addSubProperties("usPoints");
  Properties* inVolume = pairs->addSubProperties("volumePoints");
  std::mt19937 random(23u);
  std::uniform_real_distribution<double> markError(-0.3, 0.3);
  int index = 0;
  for (const FrameMark& mark : landmarksOn(truth)) {
    const std::string name = fmt::format("Landmark {}", ++index);
    const Eigen::Vector3d marked = mark.image + Eigen::Vector3d(markError(random), markError(random), 0.0);
    // The sweep's point stands on its frame; its world position follows the frame wherever the
    // sweep lies, so the one written here is only a start.
    Properties& onFrame = addPoint(*onSweep, name, (truth.matrix(mark.frame) * marked.homogeneous()).head<3>());
    onFrame.setParam("image", marked);
    onFrame.setParam("frame", mark.frame);
    addPoint(*inVolume, name, (truth.matrix(mark.frame) * mark.image.homogeneous()).head<3>());
  }
  PropertiesXml::saveFile(landmarks, files, names.landmarks);

  DataPose::applyWorldChange(sweep, demoMisplacement(sweep));
  VelkaronFile(names.moved).save(DataList{&sweep}, files);
}

}  // namespace Velkaron::US
