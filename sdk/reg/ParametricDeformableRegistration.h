#pragma once

#include "sdk/reg/ParametricImageRegistration.h"
#include "sdk/reg/RegExport.h"

#include <vector>

namespace Velkaron {

class ParametricDeformation;

/// A parametric registration that also optimises the ParametricDeformation of image 2 (the
/// fixed side's deformation, frame -1): its parameters follow the linear ones (or stand alone
/// while setUseLinear is off, the default), as offsets to their values at begin().
class VELKARON_REG_EXPORT ParametricDeformableRegistration : public ParametricImageRegistration {
public:
  ParametricDeformableRegistration(SharedImageSet* image1, SharedImageSet* image2, bool moveImage2);

  /// Whether the linear transform is optimised along with the deformation.
  void setUseLinear(bool useLinear) { m_useLinear = useLinear; }
  bool useLinear() const { return m_useLinear; }
  /// Image 2's deformation when it is parametric, else null.
  ParametricDeformation* deformation() const;

  void begin() override;

protected:
  int numberOfExtraParameters() const override;
  void applyExtra(int n, const double* x) override;
  bool usesLinear() const override { return m_useLinear; }

private:
  bool m_useLinear = false;
  std::vector<double> m_startParameters;
};

}  // namespace Velkaron
