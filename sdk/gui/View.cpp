#include "sdk/gui/View.h"

namespace Velkaron::GUI {

View::~View() = default;

}  // namespace Velkaron::GUI
