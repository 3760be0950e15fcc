#pragma once

#include "sdk/gui/GuiExport.h"

class QWidget;

namespace Velkaron {

class Data;

namespace GUI {
class DisplayBase;
class View;
}  // namespace GUI

/// Shows one kind of data in the display's views in its own way (a plug-in's drawables, its
/// own options widget). The display asks the registered handlers (DataDisplayHandlerFactory)
/// first, in registration order; data no handler takes are shown the SDK's way: image sets on
/// the slices of 2D views, volumes ray-cast in 3D views.
///
/// Calls come on the GUI thread. A handler shows data only in views it said it can
/// (canBeShownInView) and must keep no drawable in a view after hide, after the view is
/// deleted (onViewDeleted) or after the data is deleted.
class VELKARON_GUI_EXPORT DataDisplayHandler {
public:
  DataDisplayHandler() = default;
  DataDisplayHandler(const DataDisplayHandler&) = delete;
  DataDisplayHandler& operator=(const DataDisplayHandler&) = delete;
  virtual ~DataDisplayHandler();

  virtual bool handlesType(const Data* data) const = 0;
  virtual bool canBeShownInView(const Data* data, const GUI::View& view) const = 0;
  virtual void show(Data* data, GUI::View& view) = 0;
  virtual void hide(Data* data, GUI::View& view) = 0;
  /// The view is about to be deleted; forget it.
  virtual void onViewDeleted(GUI::View& view) = 0;
  /// A widget (owned by the caller) with the options of `data` in `view`, or null.
  virtual QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const = 0;
};

}  // namespace Velkaron
