#pragma once

// Stand-ins for the global initialisation's outside plug-ins ("Keypoint-based Registration",
// "US.SliceOrientationEstimation"), which this project does not ship, and a registration that
// takes a penalty.

#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "tests/support/TestHelpers.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <memory>
#include <string>

namespace Velkaron::US::Testing {

/// Moves the sweep of its data list by `shift` (mm along x) when computed and reports `status`.
class StubPlacement : public Algorithm {
public:
  StubPlacement(UltrasoundSweep* sweep, double shift, int status) : m_sweep(sweep), m_shift(shift), m_result(status) {}
  void configure(const Properties* p) override {
    if (p)
      runComplete = p->param<bool>("runComplete", false);
  }
  void compute() override {
    ++computations;
    m_sweep->setRegistration(Velkaron::Test::translationMatrix(m_shift, 0, 0) * m_sweep->registration());
    setStatus(m_result);
  }
  bool runComplete = false;
  int computations = 0;

private:
  UltrasoundSweep* m_sweep;
  double m_shift;
  int m_result;
};

/// Answers the two outside ids with StubPlacement instances while it is registered.
class StubOutsideFactory : public AlgorithmFactory {
public:
  StubOutsideFactory(double shift, int status) : AlgorithmFactory("Stub"), m_shift(shift), m_status(status) {
    m_keypoints.id = SweepGlobalInitAlgorithm::keypointsId;
    m_sliceOrientation.id = SweepGlobalInitAlgorithm::sliceOrientationId;
  }
  const Descriptor* algorithmDescriptor(const std::string& fullId) const override {
    if (fullId == m_keypoints.id)
      return &m_keypoints;
    return fullId == m_sliceOrientation.id ? &m_sliceOrientation : nullptr;
  }
  std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& fullId, const DataList& data) const override {
    if (!algorithmDescriptor(fullId))
      return nullptr;
    auto* sweep = data.size() > 0 ? dynamic_cast<UltrasoundSweep*>(data[0]) : nullptr;
    return sweep ? std::make_unique<StubPlacement>(sweep, m_shift, m_status) : nullptr;
  }

private:
  Descriptor m_keypoints, m_sliceOrientation;
  double m_shift;
  int m_status;
};

/// Registers the stand-ins for the test's lifetime.
class WithOutsidePlugins {
public:
  explicit WithOutsidePlugins(double shift = 5.0, int status = 0) {
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<StubOutsideFactory>(shift, status), this);
  }
  ~WithOutsidePlugins() { FactoryRegistry::instance().removeFactoriesOf(this); }
};

/// A registration that only holds its penalty.
class PenalizedRegistration : public Algorithm, public PenaltyConsumer {
public:
  void compute() override {}
};

}  // namespace Velkaron::US::Testing
