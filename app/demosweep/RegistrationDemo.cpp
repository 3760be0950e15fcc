#include "app/demosweep/RegistrationDemo.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cstdio>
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

/// Landmarks a user would pick on the demo sweep: the centres of its two round structures and
/// points on their rims, on the first, middle and last frames (image millimetres; the
/// structures drift 0.3 mm a frame, as the demo draws them).
struct FrameMark {
  int frame;
  Eigen::Vector3d image;
};

std::vector<FrameMark> landmarksOn(const UltrasoundSweep& sweep) {
  const int last = sweep.size() - 1, middle = sweep.size() / 2;
  const auto a = [](int f) { return Eigen::Vector3d(-6.0 + 0.3 * f, 5.0, 0.0); };
  const auto b = [](int f) { return Eigen::Vector3d(8.0, 14.0 - 0.3 * f, 0.0); };
  return {{0, a(0)},
          {0, b(0)},
          {middle, a(middle) + Eigen::Vector3d(0.0, -5.5, 0.0)},
          {middle, b(middle) + Eigen::Vector3d(4.0, 0.0, 0.0)},
          {last, a(last)},
          {last, b(last)}};
}

void addPoint(Properties& set, const std::string& name, const Eigen::Vector3d& world) {
  Properties* point = set.addSubProperties("Point");
  point->setParam("world", world);
  point->setParam("name", name);
  point->setParam("selected", true);
}

}  // namespace

Eigen::Matrix4d demoMisplacement(const UltrasoundSweep& sweep) {
  return Pose::aboutCentre(Eigen::Vector3d(6.0, -4.0, 3.5), Eigen::Vector3d(3.0, -3.0, 2.0), sweepCentre(sweep));
}

void saveRegistrationDemo(UltrasoundSweep& sweep, const std::string& stem) {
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
    addPoint(*onSweep, name, (truth.matrix(mark.frame) * marked.homogeneous()).head<3>());
    onSweep->subPropertiesAll("Point").back()->setParam("image", marked);
    onSweep->subPropertiesAll("Point").back()->setParam("frame", mark.frame);
    addPoint(*inVolume, name, (truth.matrix(mark.frame) * mark.image.homogeneous()).head<3>());
  }
  PropertiesXml::saveFile(landmarks, stem + "-landmarks.xml");
  std::printf("%s\n", (stem + "-landmarks.xml").c_str());

  DataPose::applyWorldChange(sweep, demoMisplacement(sweep));
  VelkaronFile(stem + "-moved.vkf").save(DataList{&sweep});
  std::printf("%s\n", (stem + "-moved.vkf").c_str());
}

}  // namespace Velkaron::US
