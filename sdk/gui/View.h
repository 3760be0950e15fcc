#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"

namespace Velkaron {
class GlView;
}

namespace Velkaron::GUI {

/// A view of the display: something that draws data through a GlView.
///
/// Kinds (docs/sdk.md): a frame view (ImageView2D showing the focus frame of an image set), an
/// MPR view (ImageView2D on an arbitrary plane, GlSlice::isMpr) and a 3D view (a view whose
/// GlView is a GlVolumeView, such as ImageView3D).
class VELKARON_GUI_EXPORT View {
public:
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  virtual ~View();

  /// The GL view the view draws into.
  virtual GlView* glView() = 0;
  const GlView* glView() const { return const_cast<View*>(this)->glView(); }
  /// The data the view shows, in the order they were shown.
  virtual DataList visibleData() const = 0;
  /// Draws `data` (not owned) in this view besides what it shows, once; hideData takes it out
  /// again. Views that draw only what the display hands them ignore both.
  virtual void showData(Data* data);
  virtual void hideData(Data* data);
};

}  // namespace Velkaron::GUI
