#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"

namespace Velkaron::US {

class UltrasoundSweep;

/// How one sweep is shown: whether the MPR views follow its focus frame, whether it is drawn
/// in slice and 3D views, how it is drawn in 3D and whether its depth ruler shows. A data
/// component of the sweep (id "SweepDisplayOptions"), stored with it through its parameters,
/// whose names are the keys. Readers fetch it with
/// `sweep.components().getOrCreate<SweepDisplayOptions>(sweep)`.
class VELKARON_US_EXPORT SweepDisplayOptions : public DataComponent {
public:
  /// How frames are drawn in 3D views; stored as an int.
  enum class RenderMode3d : int {
    Original = 0,             ///< frames as they are
    MaskZeroImagePixels = 1,  ///< zero-valued pixels are not drawn
    TransferFunction = 2,     ///< frames mapped through the 3D transfer function
  };

  /// The defaults of the table, with renderMode3d taken from the plug-in setting
  /// sweep3dRenderMode (its declared default stays Original).
  SweepDisplayOptions();
  /// As the default constructor, then the sweep's legacy property keys: "linkMPR",
  /// "hide3D" (hides the sweep in slice and 3D views alike) and "rulerVisible".
  explicit SweepDisplayOptions(const UltrasoundSweep& sweep);
  /// Reads no plug-in setting: the values are all `other`'s.
  SweepDisplayOptions(const SweepDisplayOptions& other);
  /// Copies the five values in table order; each changed one emits its signal.
  SweepDisplayOptions& operator=(const SweepDisplayOptions& other);
  ~SweepDisplayOptions() override;

  bool operator==(const SweepDisplayOptions& other) const;
  bool operator!=(const SweepDisplayOptions& other) const { return !(*this == other); }

  std::string id() const override { return "SweepDisplayOptions"; }
  std::unique_ptr<DataComponent> clone() const override;
  void assign(const DataComponent& other) override;
  bool equals(const DataComponent& other) const override;

  Parameter<bool> linkMPR{"linkMPR", false, this};
  Parameter<bool> showInMPR{"showInMPR", true, this};
  Parameter<bool> showIn3d{"showIn3d", true, this};
  Parameter<RenderMode3d> renderMode3d{"renderMode3d", RenderMode3d::Original, this};
  Parameter<bool> rulerVisible{"rulerVisible", true, this};
};

}  // namespace Velkaron::US
