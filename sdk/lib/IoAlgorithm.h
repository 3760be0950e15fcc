#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

#include <string>
#include <vector>

namespace Velkaron {

/// Base of algorithms that read or write files. Their user defaults (last folder, options)
/// live in the global settings, in the block named after the algorithm's full id.
///
/// The location (a file or folder path) is the parameter "location", so that it is part of
/// the algorithm's configuration and can be set like any other parameter.
class VELKARON_LIB_EXPORT IoAlgorithm : public Algorithm {
public:
  /// Whether the algorithm reads its location or writes to it.
  enum class IoMode : int { Read = 0, Write = 1 };
  /// What a location may be; combined as bit flags in supportedLocations().
  enum LocationKind : int { File = 1, Folder = 2 };

  explicit IoAlgorithm(IoMode mode = IoMode::Read, int supportedLocations = File);
  ~IoAlgorithm() override;

  /// Loads the parameters from the global settings block named after factoryInfo().id;
  /// parameters the block lacks keep their values. Without an id it does nothing.
  void configureFromGlobalSettings();

  virtual IoMode ioMode() const { return m_ioMode; }
  /// LocationKind flags of the locations the algorithm takes.
  virtual int supportedLocations() const { return m_supportedLocations; }
  /// File extensions the algorithm handles, lower case and without the dot; empty: any.
  virtual std::vector<std::string> supportedFileExtensions() const { return {}; }
  /// Whether the algorithm can read `path`. This base decides without opening the file: an
  /// algorithm that reads files needs an existing regular file whose extension (compared
  /// without regard to case) is one of supportedFileExtensions(); one that reads folders an
  /// existing folder. Subclasses may look into the file after asking the base.
  virtual bool canLoad(const std::string& path) const;

  /// An exporter's location ("the setting location"); a reader writes nothing.
  std::vector<OutputGate::Target> filesToWrite() const override;

  virtual void setLocation(const std::string& location) { m_location.setValue(location); }
  virtual std::string location() const { return m_location.value(); }

protected:
  Parameter<std::string> m_location{"location", std::string(), this};

private:
  IoMode m_ioMode;
  int m_supportedLocations;
};

}  // namespace Velkaron
