#pragma once

#include "sdk/gui/GuiExport.h"

#include <QString>

class QWidget;

namespace Velkaron::QtHelpers {

/// Asks for a file to open through the dialog seam (Dialogs::getOpenFileName). The dialog
/// starts in `directory` when given, else in the folder of the last file chosen under
/// `identifier` (kept in the global settings as "lastFolder" of the block `identifier`, so
/// "<identifier>/lastFolder"). Empty when the user cancelled.
VELKARON_GUI_EXPORT QString getOpenFilename(QWidget* parent, const QString& identifier, const QString& caption,
                                            const QString& filter,
                                            const QString& directory = {});

}  // namespace Velkaron::QtHelpers
