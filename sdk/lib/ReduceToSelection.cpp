#include "sdk/lib/ReduceToSelection.h"

#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"

namespace Velkaron {

void ReduceToSelection::apply(SharedImageSet& images) {
  const Selection selection = images.selection();
  if (selection.isNone())
    return;
  const SharedImage* focus = images.get(selection.focus() >= 0 ? selection.focus() : -1);
  // From the back, so that the indices still to visit keep their meaning.
  for (int i = images.size() - 1; i >= 0; --i)
    if (!selection.isSelected(i))
      images.remove(i);
  Selection all = Selection::fromAll(images.size());
  for (int i = 0; i < images.size(); ++i)
    if (images.get(i) == focus)
      all.setFocus(i);
  images.setSelection(all);
}

}  // namespace Velkaron
