#pragma once

#include "sdk/reg/RegExport.h"
#include "sdk/reg/RegistrationReport.h"

#include <optional>
#include <string>

namespace Velkaron {

/// An algorithm that registers data and keeps the report of its last run: the command line
/// fails an implausible result when asked to (and then writes nothing), and a registration's
/// panel shows what moved until the next run.
class VELKARON_REG_EXPORT ReportsRegistration {
public:
  virtual ~ReportsRegistration();

  /// The last run's report, or null before the first run and after a run that failed before
  /// it could report.
  const RegistrationReport::Result* lastRegistration() const { return m_last ? &*m_last : nullptr; }

  /// Why `moving` cannot be registered to `fixed`, or empty: their world boxes share no point,
  /// so no similarity can be measured and a search would wander. A registration checks this
  /// before it moves anything.
  static std::string overlapRefusal(const SharedImageSet& moving, const SharedImageSet& fixed);

  /// Tells the registration that its caller fails an implausible result (the command line's
  /// --fail-implausible, which then writes nothing): such a run writes no file of its own
  /// either (a result table).
  void setFailsImplausible(bool fails) { m_failsImplausible = fails; }

  /// Run as a step of another registration (an initialisation before its passes), a
  /// registration keeps its report and logs none of it: which data carry the step is known
  /// only once the caller has handed the motion on, so the caller tells the step.
  void setLogsReport(bool logs) { m_logsReport = logs; }

protected:
  /// Forgets the last report: a new run starts.
  void forgetRegistration() { m_last.reset(); }
  /// Logs `report` and keeps what it said.
  void logRegistration(const RegistrationReport& report) { m_last = m_logsReport ? report.log() : report.result(); }
  /// Whether the run may write files of its own once it has reported: not when the caller
  /// fails its implausible result.
  bool mayWriteOwnFiles() const { return !m_failsImplausible || !m_last || m_last->plausible; }

private:
  std::optional<RegistrationReport::Result> m_last;
  bool m_failsImplausible = false;
  bool m_logsReport = true;
};

}  // namespace Velkaron
