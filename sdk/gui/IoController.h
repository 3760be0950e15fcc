#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/GuiExport.h"

namespace Velkaron {

class IoAlgorithm;

/// The panel of an algorithm that reads or writes files: the generic panel (file paths are
/// parameters of kind 10 with a browse button) whose parameters are the user's defaults for
/// that algorithm. After a successful compute every parameter is stored in the global
/// settings block named after the algorithm's full id, which IoAlgorithm reads back when the
/// factory creates it next time. The two flags mean what they mean for the generic panel.
class VELKARON_GUI_EXPORT IoController : public DefaultAlgorithmController {
  Q_OBJECT

public:
  IoController(IoAlgorithm* algorithm, bool closeAfterCompute = false, bool hideInputs = false,
               QWidget* parent = nullptr);
  ~IoController() override;

  IoAlgorithm* ioAlgorithm() const { return m_ioAlgorithm; }

  int runAlgorithm() override;

private:
  IoAlgorithm* m_ioAlgorithm;
};

}  // namespace Velkaron
