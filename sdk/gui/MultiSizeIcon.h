#pragma once

#include "sdk/gui/GuiExport.h"

#include <QIcon>
#include <QString>

namespace Velkaron::QtHelpers {

/// An icon from the Qt resource ":/<name>" with sharp pixmaps at 16, 24, 32 and 48 pixels
/// (scaled smoothly from the resource's image); an empty icon when there is no such resource.
VELKARON_GUI_EXPORT QIcon generateMultiSizeIcon(const QString& name);

}  // namespace Velkaron::QtHelpers
