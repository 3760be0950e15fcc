#pragma once

#include "sdk/gui/Controller.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"

namespace Velkaron {

/// A panel for a data selection rather than for an algorithm (display options, raw data).
///
/// Every class also offers the static test
///   static bool createCompatible(const DataList& data, DataController** out);
/// which answers whether it accepts `data` and, when `out` is not null, creates a panel on it
/// in `*out` (owned by the caller). AlgorithmControllerFactory::registerDataController relies
/// on it. The panel does not own the data; it closes itself (closeRequested) when one of its
/// items is deleted.
class VELKARON_GUI_EXPORT DataController : public Controller {
  Q_OBJECT

public:
  explicit DataController(const DataList& data, QWidget* parent = nullptr);
  ~DataController() override;

  const DataList& data() const { return m_data; }

  /// The title set, else the last component of the name.
  QString title() const override;

  /// The name it was registered under (set by the main window that opened it).
  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

private:
  DataList m_data;
  std::string m_name;
};

}  // namespace Velkaron
