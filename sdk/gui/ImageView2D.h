#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GlView.h"
#include "sdk/lib/DataList.h"

#include <memory>

namespace Velkaron {

class GlImage;
class SharedImageSet;

/// A 2D view of the focus frame of an image set.
///
/// The world of the view is the frame's image coordinates (millimetres, origin at the image
/// centre, y down the rows): the frame fills the view as large as it fits with square pixels,
/// row 0 at the top. Objects added to the view draw in those coordinates. Values are shown in
/// grey from the frame's smallest to its largest value (0..255 for 8-bit frames); colour
/// frames of 3 or 4 channels as they are. The wheel moves the focus to the next or the
/// previous frame. The view follows the set's selection and pose changes and forgets the set
/// when it is deleted.
class ImageView2D : public GlView, public SignalReceiver {
  Q_OBJECT

public:
  explicit ImageView2D(QWidget* parent = nullptr);
  ~ImageView2D() override;

  int viewType() const override;

  /// Shows `set` (not owned; null shows nothing).
  void setImageSet(SharedImageSet* set);
  SharedImageSet* imageSet() const { return m_set; }

  /// Shows the first image set of `data` from now on, whatever the display shows in its
  /// other views (DisplayWidgetMulti::setData leaves such a view alone). An empty list shows
  /// nothing and keeps the view its own.
  void setVisibleData(const DataList& data);
  /// Whether setVisibleData chose what the view shows.
  bool hasOwnData() const { return m_ownData; }

protected:
  void updateViewState(GL::ViewState& viewState, int width, int height) override;
  void renderContent() override;
  void wheelEvent(QWheelEvent* event) override;

private:
  SharedImageSet* m_set = nullptr;
  bool m_ownData = false;
  std::unique_ptr<GlImage> m_texture;
};

}  // namespace Velkaron
