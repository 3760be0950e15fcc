#include "sdk/gui/DataController.h"

#include "sdk/lib/AlgorithmUtils.h"

namespace Velkaron {

DataController::DataController(const DataList& data, QWidget* parent) : Controller(parent), m_data(data) {
  // The panel shows this data and nothing else; without it, it has nothing left to do.
  for (Data* item : m_data)
    item->signalDeleted.connect(this, [this](Data*) { Q_EMIT closeRequested(); });
}

DataController::~DataController() = default;

QString DataController::title() const {
  const QString own = Controller::title();
  return own.isEmpty() ? QString::fromStdString(AlgorithmUtils::parseAlgorithmName(m_name)) : own;
}


}  // namespace Velkaron
