#pragma once

#include <Eigen/Core>

#include <string>

namespace Velkaron {
class AtomicFileSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// The files of the registration demo (velkaron-demo-sweep OUTPUT.vkf FRAMES --ct), named after
/// OUTPUT's stem: the sweep where it lies on its CT (the truth), the CT, the sweep moved off it and
/// the landmark pairs on them.
struct RegistrationDemoFiles {
  /// The names beside `output` ("demo.vkf": demo-ct.mha, demo-moved.vkf, demo-landmarks.xml).
  explicit RegistrationDemoFiles(const std::string& output);

  std::string truth;
  std::string ct;
  std::string moved;
  std::string landmarks;
};

/// The misplacement of the demo's moved sweep (OUTPUT-moved.vkf): turned by (3, -3, 2) degrees
/// about the sweep's centre, then shifted by (6, -4, 3.5) mm; its frames move 8.1 mm on average
/// and turn 4.7 degrees. A tracked sweep is misplaced against a CT by about this much when the
/// patient moved between the scans; every registration of the user's guide starts from it.
Eigen::Matrix4d demoMisplacement(const UltrasoundSweep& sweep);

/// Beside the demo sweep that lies on its CT phantom (the truth, `files.truth`), writes
/// `files.landmarks`,
/// landmark pairs for the point-correspondence registration ("pointCorrespondences": the
/// vessels' centres on the sweep's first, middle and last frames, marked within 0.3 mm as a user
/// would, paired by name with the same anatomy's world position in the CT), then misplaces `sweep` by demoMisplacement and
/// writes it as `names.moved`. Both go into `files`, with the other files of the demo.
void saveRegistrationDemo(UltrasoundSweep& sweep, const RegistrationDemoFiles& names, AtomicFileSet& files);

}  // namespace Velkaron::US
