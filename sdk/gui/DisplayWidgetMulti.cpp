#include "sdk/gui/DisplayWidgetMulti.h"

#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/SharedImageSet.h"

#include <QGridLayout>

namespace Velkaron {

DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent) : QWidget(parent) {
  m_grid = new QGridLayout(this);
  m_grid->setContentsMargins(0, 0, 0, 0);
  m_grid->setSpacing(2);
  addView(new ImageView2D(this));
}

DisplayWidgetMulti::~DisplayWidgetMulti() = default;

void DisplayWidgetMulti::addView(GlView* view) {
  if (!view)
    return;
  view->setParent(this);
  const int index = static_cast<int>(m_views.size());
  // Two views side by side, then the next row.
  m_grid->addWidget(view, index / 2, index % 2);
  m_views.push_back(view);
  if (auto* view2D = qobject_cast<ImageView2D*>(view))
    view2D->setImageSet(m_data.getImage());
}

ImageView2D* DisplayWidgetMulti::view2D(int i) const {
  int found = 0;
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view))
      if (found++ == i)
        return view2D;
  return nullptr;
}

void DisplayWidgetMulti::setData(const DataList& data) {
  m_data = data;
  SharedImageSet* shown = m_data.getImage();
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view))
      view2D->setImageSet(shown);
  updateViews();
}

void DisplayWidgetMulti::updateViews() {
  for (GlView* view : m_views)
    view->requestRender();
}

}  // namespace Velkaron
