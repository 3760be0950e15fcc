#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class SharedImage;
namespace GL {
class Program;
}

class Deformation;

/// What changed about a deformation. Type 1 (Values): the values of its parameters, and with
/// them its displacement. Type 0 (Structure): the set of its parameters (their number, names
/// or layout); listeners re-read the parameter list.
struct VELKARON_LIB_EXPORT DeformationEvent {
  static constexpr int Structure = 0;
  static constexpr int Values = 1;
  const Deformation* deformation = nullptr;
  int type = Values;
};

/// A deformation of the space an image lives in, set per frame on image sets
/// (SharedImageSet::setDeformation). On the CPU it answers displacement(); on the GPU it is a
/// GLSL include (the resource `includeName()`) that programs sampling the image take in under
/// a name N (the define "IMAGE_" + upper-case N, "IMAGE_DEFORM" for the usual "deform"), with
/// the contract
///
///     vec2 N_deformTexCoord(vec2 tc, int layer);
///
/// `tc` is the texture coordinate of frame `layer` at which a program draws (the frame as it
/// lies in the world); the result is the texture coordinate to sample the frame's image at.
/// Deformations of volumes (dimension() 3) have the contract
///
///     vec3 N_deformTexCoord(vec3 tc);
///
/// `tc` is the texture coordinate of the volume at the drawn point; the result is the texture
/// coordinate to sample at. On the CPU both kinds agree with displacePoint(): a set carrying
/// a deformation shows at world point x what its image holds at x + displacement(x).
/// The include's uniforms and storage blocks are named by the prefix that
/// setIncludeArguments() is given followed by the include's own names.
///
/// Listeners connect to signalChanged; notifyListeners() emits it.
class VELKARON_LIB_EXPORT Deformation : public Configurable {
public:
  explicit Deformation(std::string includeName);
  ~Deformation() override;

  const std::string& includeName() const { return m_includeName; }
  /// Resources whose GLSL enters programs right before the include's own source (same
  /// INCLUDE_NAME substitution): pieces that a deformation's include shares with others.
  virtual std::vector<std::string> dependentIncludes() const { return {}; }

  virtual std::unique_ptr<Deformation> clone() const = 0;
  /// The displacement (world millimetres) of a point.
  virtual Eigen::Vector3d displacement(const Eigen::Vector3d& point) const = 0;
  /// The point moved by its displacement: where the image is read for `point`.
  Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) const { return point + displacement(point); }
  virtual bool isIdentity() const = 0;
  virtual void setIdentity() = 0;
  /// Binds the include's uniforms, buffers and textures for drawing `image` (a frame of the
  /// set carrying the deformation); returns the number of texture units it used.
  virtual int setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) = 0;
  /// 2 for deformations of frames, 3 for deformations of volumes.
  virtual int dimension() const = 0;
  virtual std::string id() const = 0;

  void notifyListeners(const DeformationEvent& event) { signalChanged.emitSignal(event); }
  Signal<DeformationEvent> signalChanged;

protected:
  Deformation(const Deformation& other);

private:
  std::string m_includeName;
};

/// A deformation controlled by a list of parameters (for optimisers).
class VELKARON_LIB_EXPORT ParametricDeformation : public Deformation {
public:
  using Deformation::Deformation;

  /// A list of another length than numberOfParameters() is ignored.
  virtual void setParameters(const std::vector<double>& parameters) = 0;
  virtual void parameters(std::vector<double>& out) const = 0;
  virtual int numberOfParameters() const = 0;

protected:
  ParametricDeformation(const ParametricDeformation& other) = default;
};

}  // namespace Velkaron
