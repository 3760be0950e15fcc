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

/// What changed about a deformation. Type 0: its parameters (and with them its displacement).
struct VELKARON_LIB_EXPORT DeformationEvent {
  const Deformation* deformation = nullptr;
  int type = 0;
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
/// The include's uniforms and storage blocks are named by the prefix that
/// setIncludeArguments() is given followed by the include's own names.
///
/// Listeners connect to signalChanged; notifyListeners() emits it.
class VELKARON_LIB_EXPORT Deformation : public Configurable {
public:
  explicit Deformation(std::string includeName);
  ~Deformation() override;

  const std::string& includeName() const { return m_includeName; }

  virtual std::unique_ptr<Deformation> clone() const = 0;
  /// The displacement (world millimetres) of a point.
  virtual Eigen::Vector3d displacement(const Eigen::Vector3d& point) const = 0;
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
