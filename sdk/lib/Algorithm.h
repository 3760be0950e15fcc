#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/OwningDataList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {

class Progress;

/// Base of every algorithm: configured through its parameters, run by compute(), reporting
/// success or failure through status() (and the log), handing its results over through
/// takeOutput().
///
/// Every concrete algorithm class also offers the static test
///   static bool createCompatible(const DataList& data, Algorithm** out);
/// which answers whether it accepts `data` and, when `out` is not null and it does, creates
/// an instance on that data in `*out` (owned by the caller). AlgorithmFactory relies on it.
class VELKARON_LIB_EXPORT Algorithm : public Configurable, public SignalReceiver {
public:
  /// Status codes shared by all algorithms (docs/sdk.md). An algorithm may define further
  /// codes above these; 0 always means success.
  enum Status : int {
    Success = 0,          ///< computed (also the state before the first compute)
    Error = 1,            ///< a step failed
    InvalidInput = 2,     ///< input or parameters of a kind the algorithm cannot use
    IncompleteInput = 3,  ///< input missing or empty
    OutOfMemoryHost = 4,  ///< not enough main memory
    OutOfMemoryGpu = 5,   ///< not enough GPU memory
  };

  /// A status for messages, the code with its name: "2 (InvalidInput)"; codes an algorithm
  /// defines itself read "17 (specific to the algorithm)".
  static std::string statusText(int status);

  /// What the factory that created an algorithm tells it: its full id, its display name
  /// and the data it was created on.
  struct FactoryInfo {
    std::string id;
    std::string name;
    DataList data;
  };

  Algorithm() = default;
  ~Algorithm() override;

  virtual void compute() = 0;
  /// Hands the results of the last compute() over to the caller; the default has none.
  /// What it hands out, the algorithm declares before compute() (dataHandedOut()).
  virtual OwningDataList takeOutput();
  /// Progress sink for long work (not owned, may be null).
  virtual void setProgress(Progress* progress);
  virtual int status() const;

  /// Emitted by algorithms whose results change after a computation (a new detection, a
  /// new output) so that panels showing them can update; which algorithms emit it, and
  /// when, each says in its header. It may be emitted on the thread that computed.
  Signal<> signalOutputChanged;
  /// Emitted when an algorithm changed its own parameters (for example an optimiser's step),
  /// so that a panel showing them can update.
  Signal<> signalParametersChanged;

  Progress* progress() const { return m_progress; }

  /// The files compute() will write as the algorithm is configured now (a result table, an
  /// export's location), each with the setting that names it ("the setting resultFilename"):
  /// hosts list them at their OutputGate after configure() and before compute(), so a target
  /// that is an input, another output, a FIFO or read-only is refused before any work. Every
  /// algorithm that writes files lists them; the default writes none.
  virtual std::vector<OutputGate::Target> filesToWrite() const { return {}; }

  /// What compute() will hand out through takeOutput() as the algorithm is configured now, in
  /// a few words for messages ("the compounded volume"); empty when it hands out nothing (it
  /// changes its inputs, writes files, or only measures). Hosts ask after configure() and
  /// before compute(): `velkaron run` refuses a missing -o, or an -o that would hold nothing,
  /// before any work. The declaration follows the settings (an algorithm that changes its
  /// inputs unless asked for a new set declares the new set only when asked for it). A
  /// declaration of data may come to nothing (a detection that finds none); one of nothing is
  /// a promise: an algorithm that then hands out data is at fault. Every algorithm that
  /// overrides takeOutput() overrides this too; the default hands out nothing.
  virtual std::string dataHandedOut() const { return {}; }
  bool handsOutData() const { return !dataHandedOut().empty(); }
  /// The kinds of the items dataHandedOut() names, one entry an item, where the algorithm knows
  /// them before compute() (a compounding: one volume a compounded set); empty where it does not,
  /// or hands out nothing. Hosts ask with dataHandedOut(): `velkaron run` refuses before any work
  /// an -o whose file type cannot hold items of these kinds (a DICOM file for a volume no DICOM
  /// writer takes); where the kinds are not declared, only the save after the run can refuse.
  virtual std::vector<DataKind> kindsHandedOut() const { return {}; }

  /// What compute() will change in its inputs as the algorithm is configured now, in a few
  /// words for messages ("the sweep's calibration"); empty when it changes none of them (it hands
  /// out new data, writes files, or only measures or reports). Hosts ask after configure() and
  /// before compute(): `velkaron run` refuses a run without -o that would drop the changes, and
  /// offers --in-place only to an algorithm that changes its inputs. Like dataHandedOut(), the
  /// declaration follows the settings (a copy asked for instead, a switch that only reports);
  /// one of a change may come to nothing (a registration that keeps its start), one of nothing
  /// is a promise: compute() then leaves every input as a file would keep it. Every algorithm
  /// that changes its inputs overrides this; the default changes nothing.
  virtual std::string inputsChanged() const { return {}; }
  bool changesInputs() const { return !inputsChanged().empty(); }

  /// Why compute() would do nothing a caller keeps as the algorithm is configured now (hand out
  /// no data, change no input, write no file), in a few words that say what to set instead ("no
  /// pass and no initialization chosen ..."); empty when it has work to do. Hosts ask after
  /// configure() and before compute(): `velkaron run` says so and runs nothing, rather than
  /// prepare data for nothing. A panel may still compute, for what it shows of the preparation.
  virtual std::string nothingToDo() const { return {}; }

  /// Whether compute() draws random numbers that setRandomSeed governs; an algorithm that
  /// draws none, or whose draws its settings fix, keeps the default false.
  virtual bool drawsRandomNumbers() const { return false; }
  /// The seed of the random numbers compute() draws, for callers that need one input to give
  /// one result (training data, tests, examples compared against a truth); without one, each
  /// algorithm draws as its header says. Not a parameter: configuration() never writes it, so
  /// stored configurations and panels stay as they are.
  void setRandomSeed(std::optional<uint64_t> seed) { m_randomSeed = seed; }
  std::optional<uint64_t> randomSeed() const { return m_randomSeed; }

  void setFactoryInfo(FactoryInfo info);
  const FactoryInfo& factoryInfo() const { return m_factoryInfo; }

protected:
  void setStatus(int status) { m_status = status; }

  int m_status = Success;
  Progress* m_progress = nullptr;

private:
  FactoryInfo m_factoryInfo;
  std::optional<uint64_t> m_randomSeed;
};

}  // namespace Velkaron
