/*
 * Gives views default showData and hideData that ignore the data.
 */
#include "sdk/gui/View.h"

namespace Velkaron::GUI {

View::~View() = default;

void View::showData(Data*) {}
void View::hideData(Data*) {}

}  // namespace Velkaron::GUI
