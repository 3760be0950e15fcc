#pragma once

#include "sdk/core/Configurable.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron::US {

class MotionTrajectoryModel;

/// Creates a model of one kind for a sweep of the given frame count.
using MotionModelCreator = std::function<std::unique_ptr<MotionTrajectoryModel>(int numFrames)>;
/// The catalogue: every kind of motion model by name, in a fixed order.
using MotionModelCatalogue = std::vector<std::pair<std::string, MotionModelCreator>>;

/// The rigid motion of every frame of a sweep, described by a vector of parameters.
///
/// A model turns its parameters into one 4x4 pose per frame (`defineMotion`) and fits its
/// parameters to given poses (`fitMatrices`, which returns the base pose the motion is relative
/// to: base * defineMotion()[i] gives back pose i as far as the kind can represent it). Kinds are created by name
/// through `supportedModels()`; `name()` is also the name of a model's block in configurations.
///
/// Configuration: "parameters" (list of doubles) and "relShift" (4x4, written only when it is
/// not the identity within 1e-6). Missing keys leave the current values. Models are not shared
/// between threads.
class VELKARON_US_EXPORT MotionTrajectoryModel : public Configurable {
public:
  explicit MotionTrajectoryModel(int numFrames);
  ~MotionTrajectoryModel() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// "relShift", written only when it is not the identity.
  void declareConfigureOnly(Properties& declarations) const override;

  virtual std::string name() const = 0;
  virtual int numberOfParameters() const;
  virtual std::vector<double> parameters() const;
  /// Replaces the parameter list by a copy of `values` (any length in this base).
  virtual void setParameters(const std::vector<double>& values);
  /// One pose per frame.
  virtual std::vector<Eigen::Matrix4d> defineMotion() const = 0;
  /// Fits the parameters to one pose per frame and returns the base pose.
  virtual Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) = 0;

  int numFrames() const { return m_numFrames; }
  const Eigen::Matrix4d& relativeShiftMatrix() const { return m_relShift; }
  void setRelativeShiftMatrix(const Eigen::Matrix4d& matrix) { m_relShift = matrix; }

  /// numFrames poses: `start` before frame `first`, `end` from frame `last` on (last = -1: the
  /// last frame), and between them `Pose::interpolate` at (i - first) / (last - first), taken in
  /// the frame of relShift (S): interpolate(start S^-1, end S^-1) S. Where the two ranges
  /// overlap (last < first) frames hold `start`; with first = last that frame holds `start`.
  /// Requires 0 <= first and last < numFrames.
  std::vector<Eigen::Matrix4d> rigidMotion(const Eigen::Matrix4d& start, const Eigen::Matrix4d& end, int first,
                                           int last) const;

  /// The one process-wide catalogue, built on first use (safe when the first calls come from
  /// several threads at once): "SimpleMotion", "ParametricMotion", "EveryFrame",
  /// "PiecewiseMotion", "ComposedMotion", "KeyframeMotion", "GatingMotion".
  static const MotionModelCatalogue& supportedModels();
  /// The model of that name from the catalogue, or nullptr for an unknown name.
  static std::unique_ptr<MotionTrajectoryModel> create(const std::string& name, int numFrames);

protected:
  /// The parameter list itself, for kinds that keep more than they expose.
  std::vector<double>& parameterList() { return m_parameters; }
  const std::vector<double>& parameterList() const { return m_parameters; }

private:
  const int m_numFrames;
  std::vector<double> m_parameters;
  Eigen::Matrix4d m_relShift = Eigen::Matrix4d::Identity();
};

}  // namespace Velkaron::US
