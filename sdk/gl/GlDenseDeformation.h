#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/lib/Deformation.h"

#include <memory>

namespace Velkaron {

class SharedImage;

/// A deformation of a frame given pixel by pixel: a float displacement field (x and y in
/// channels 0 and 1, frame millimetres, two more channels unused) of its own size, usually the
/// frame's. On the GPU it is the include "VelkaronGL/DenseDeformation.glh" (uniforms
/// <prefix>Field and <prefix>Size), on the CPU displacement() samples the field bilinearly.
class VELKARON_GL_EXPORT GlDenseDeformation : public Deformation {
public:
  /// A zero field of width x height x slices pixels (slices are kept for 3D fields; the
  /// include samples slice 0).
  GlDenseDeformation(int width, int height, int slices);
  ~GlDenseDeformation() override;

  SharedImage& displacementField() { return *m_field; }
  const SharedImage& displacementField() const { return *m_field; }

  std::unique_ptr<Deformation> clone() const override;
  /// `point` in image millimetres of the frame (origin at its centre), spacing taken from the
  /// field; points outside repeat the edge. z stays 0.
  Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
  bool isIdentity() const override;
  void setIdentity() override;
  int setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) override;
  int dimension() const override { return 2; }
  std::string id() const override { return "GlDenseDeformation"; }

private:
  std::shared_ptr<SharedImage> m_field;
};

}  // namespace Velkaron
