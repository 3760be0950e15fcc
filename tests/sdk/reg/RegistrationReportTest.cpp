// A registration's report: the change it made in millimetres and degrees, and a change beyond
// the plausibility bound called out (as an error when the command line asks).
#include "sdk/reg/RegistrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"

#include <gtest/gtest.h>

namespace Velkaron {
namespace {

TEST(RegistrationReport, TellsTheChangeAndTheMeasure) {
  const Eigen::Matrix4d before = Pose::eulerToMat(Eigen::Vector3d(100, -20, 5), Eigen::Vector3d(0, 0, 10));
  const Eigen::Matrix4d after = Pose::eulerToMat(Eigen::Vector3d(103, -16, 5), Eigen::Vector3d(0, 0, 15));
  RegistrationReport report("Test", "Test registration", before);
  report.setMoved("the sweep moved");
  report.setMeasure("LC2", 0.25, 0.5);
  report.setEvaluations(42);
  const std::string text = report.text(after);
  // The centre moved by (3, 4, 0): 5 mm; the rotation grew by 5 degrees about z.
  EXPECT_NE(text.find("Test registration result (the sweep moved): moved 5.00 mm (3.00, 4.00, 0.00) and 5.00 "
                      "degrees; LC2 0.25 -> 0.5; 42 evaluations"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("change of pose (world):"), std::string::npos);
}

TEST(RegistrationReport, AChangeBeyondTheBoundIsAWarningOrOnRequestAnError) {
  struct Case {
    Eigen::Vector3d shift, angles;
    bool plausible;
  };
  const Case cases[] = {
      {{10, 0, 0}, {0, 0, 20}, true},
      {{60, 0, 0}, {0, 0, 0}, false},
      {{0, 0, 0}, {0, 47.7, 0}, false},
  };
  for (const Case& c : cases)
    for (const bool asError : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.shift.transpose() << " / " << c.angles.transpose() << ", " << asError);
      RegistrationReport::setImplausibleIsError(asError);
      Log::Capture log;
      const RegistrationReport report("Test", "Test registration", Eigen::Matrix4d::Identity());
      EXPECT_EQ(report.log(Pose::eulerToMat(c.shift, c.angles)), c.plausible);
      EXPECT_EQ(log.count(Log::Info, "Test", "Test registration result"), 1u);
      EXPECT_EQ(log.count(asError ? Log::Error : Log::Warning, "Test", "beyond the plausibility bound"),
                c.plausible ? 0u : 1u);
    }
  RegistrationReport::setImplausibleIsError(false);
}

}  // namespace
}  // namespace Velkaron
