#pragma once

#include "sdk/gui/Controller.h"
#include "sdk/gui/GuiExport.h"

#include <vector>

namespace Velkaron {

class Algorithm;
class Data;

/// A panel for one algorithm. It does not own the algorithm: the main window keeps both and
/// destroys the panel first.
class VELKARON_GUI_EXPORT AlgorithmController : public Controller {
  Q_OBJECT

public:
  explicit AlgorithmController(Algorithm* algorithm, QWidget* parent = nullptr);
  ~AlgorithmController() override;

  Algorithm* algorithm() const { return m_algorithm; }

  /// The algorithm's display name (factory information), else its full id.
  QString title() const override;

  /// Runs the algorithm as a panel's Compute button does, through the gate
  /// (computeThroughGate: its files are checked before the run and replaced only when it
  /// succeeds); on success (status 0) its output is handed to the main window's data model
  /// (handOver), another status is shown as a warning through the dialog seam. A refused file
  /// or an exception out of compute() is shown as it is (showFailure); the status is then
  /// Algorithm::Error. Returns the status.
  virtual int runAlgorithm();

  /// Called whenever the algorithm emits signalOutputChanged, on the thread that emitted
  /// it (which may be the one that computed, not the GUI thread). The default does nothing.
  virtual void onAlgorithmOutputChanged();
  /// Called whenever the algorithm emits signalParametersChanged (an optimiser or another
  /// panel changed its parameters), on the emitting thread, so the panel can show the new
  /// state. The default does nothing.
  virtual void onAlgorithmParametersChanged();

  /// Ends the panel's work: emits algorithmClosed(accepted) and asks to be closed. `accepted`
  /// says whether what the algorithm did is kept (true) or was cancelled.
  void closeAlgorithm(bool accepted);
  /// The items added to the data model by the last successful run (not owned).
  const std::vector<Data*>& lastOutput() const { return m_lastOutput; }

Q_SIGNALS:
  /// After every run, with the algorithm's status.
  void computed(int status);
  /// From closeAlgorithm, before the panel asks to be closed.
  void algorithmClosed(bool accepted);

protected:
  /// Hands the algorithm's output to the main window's data model (takeOutput()) and
  /// remembers the items in lastOutput(). Without a main window the output stays in the
  /// algorithm.
  virtual void handOver();

private:
  Algorithm* m_algorithm;
  std::vector<Data*> m_lastOutput;
};

}  // namespace Velkaron
