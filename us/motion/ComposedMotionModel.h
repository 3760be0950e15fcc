#pragma once

#include "sdk/core/NotCopyable.h"
#include "us/motion/MotionTrajectoryModel.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron::US {

/// A chain of motion models ("ComposedMotion"): frame i's pose is the product, in order, of
/// frame i's poses of all sub-models. One sub-model, the active one, answers the parameter
/// interface; with none active (no sub-models, or an index outside them) there are no
/// parameters and fitting returns the identity.
///
/// Configuration: one block per sub-model named by its `name()`, in order, and "activeModel".
/// The first configuration with blocks creates the sub-models through the catalogue (unknown
/// names are skipped; the last one created becomes active); later ones only reconfigure the
/// sub-models whose names match.
class VELKARON_US_EXPORT ComposedMotionModel : public MotionTrajectoryModel, private Utils::NotCopyable {
public:
  explicit ComposedMotionModel(int numFrames);
  ~ComposedMotionModel() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  std::string name() const override { return "ComposedMotion"; }

  int numberOfParameters() const override;
  std::vector<double> parameters() const override;
  void setParameters(const std::vector<double>& values) override;
  std::vector<Eigen::Matrix4d> defineMotion() const override;
  Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

  /// The active sub-model, or nullptr.
  MotionTrajectoryModel* get();
  const MotionTrajectoryModel* get() const;

  int activeModel() const { return m_activeModel; }
  int numberOfModels() const { return static_cast<int>(m_models.size()); }
  MotionTrajectoryModel* model(int index) { return m_models.at(static_cast<size_t>(index)).get(); }

private:
  std::vector<std::unique_ptr<MotionTrajectoryModel>> m_models;
  int m_activeModel = -1;
};

}  // namespace Velkaron::US
