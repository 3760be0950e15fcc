#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/DataDisplayHandler.h"
#include "us/UsExport.h"

#include <memory>
#include <set>
#include <unordered_map>

namespace Velkaron {
class GlView;
}

namespace Velkaron::US {

class GlSweep3D;
class UltrasoundSweep;

/// Shows ultrasound sweeps in the display's views: in 2D frame and MPR views by adding the
/// sweep to the view's slice (its slice renderer, GlSliceRendererSweep, draws it), in 3D
/// views through one GlSweep3D per sweep shared by all of them.
///
/// A sweep's record (its GlSweep3D and the views showing it) lives from its first show until
/// the sweep is deleted; the deletion takes the GlSweep3D out of every 3D view first, so no
/// view keeps a destroyed drawable. Views must be reported before they are destroyed
/// (onViewDeleted; DisplayWidgetMulti does so).
class VELKARON_US_EXPORT SweepDisplayHandler : public DataDisplayHandler, public SignalReceiver {
public:
  struct DisplayInfo {
    std::unique_ptr<GlSweep3D> renderer3d;
    std::set<GUI::View*> views;
  };

  SweepDisplayHandler();
  ~SweepDisplayHandler() override;

  /// Sweeps with at least one frame that are no volume sets (those are refused with a log
  /// line).
  bool handlesType(const Data* data) const override;
  /// 2D views (ImageView2D), slice views and views drawing into a GlVolumeView.
  bool canBeShownInView(const Data* data, const GUI::View& view) const override;
  void show(Data* data, GUI::View& view) override;
  void hide(Data* data, GUI::View& view) override;
  void onViewDeleted(GUI::View& view) override;
  /// 2D views: the view's own 2D display options; 3D views: the sweep's render mode and
  /// transfer function; other views: none.
  QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

  /// The record of `sweep`, or null.
  const DisplayInfo* displayInfo(const Data* sweep) const;

private:
  void onSweepDeleted(const Data* data);

  /// Keyed by the sweep as data, so that a deleted sweep is found without a cast.
  std::unordered_map<const Data*, DisplayInfo> m_records;
};

}  // namespace Velkaron::US
