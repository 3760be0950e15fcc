#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/Error.h"

#include <functional>
#include <vector>

namespace Velkaron::Dicom {

/// Collects the errors found while a data set is read, without stopping the reading, and
/// passes each one on to the handlers registered at that moment (in registration order).
///
/// A copy carries the handlers and the errors recorded so far.
class VELKARON_DICOM_EXPORT ErrorRecorder {
public:
  using Handler = std::function<void(const Error&)>;

  ErrorRecorder() = default;
  ErrorRecorder(const ErrorRecorder&) = default;
  ErrorRecorder& operator=(const ErrorRecorder&) = default;
  virtual ~ErrorRecorder();

  /// Adds a handler; the returned id removes it again.
  virtual int registerErrorHandler(Handler handler);
  /// Removes the handler with this id; an unknown id changes nothing.
  virtual void unregisterErrorHandler(int id);
  /// Records the error and calls every handler with it.
  virtual void registerError(const Error& error);

  const std::vector<Error>& errors() const { return m_errors; }
  bool hasErrors() const { return !m_errors.empty(); }
  void clearErrors() { m_errors.clear(); }

private:
  std::vector<std::pair<int, Handler>> m_handlers;
  std::vector<Error> m_errors;
  int m_nextHandlerId = 1;
};

}  // namespace Velkaron::Dicom
