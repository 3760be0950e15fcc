#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/DataCodes.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Dicom {

class DatasetHandler;
class Extension;
class IOD;

/// What the process knows about reading and writing DICOM: plug-ins register here what they
/// add, the loader and the writer consult it. Every registration returns an id (0 when
/// refused) that unregister() takes back; a plug-in does so before its code is unloaded.
///
/// Order: container factories, dataset handlers, extensions and loader IODs are consulted in
/// registration order; the first container factory or loader IOD that answers wins, every
/// handler is offered the data sets the earlier ones left, every extension runs.
/// Thread-safe; the loader works on copies (new handlers, clones of the extensions).
class VELKARON_DICOM_EXPORT IOD_Registry {
public:
  using Id = int;
  /// A new, empty image set for the data set's frames, or null when the factory does not claim
  /// it; the string is the file's path.
  using ContainerFactory = std::function<std::unique_ptr<SharedImageSet>(DcmDataset&, const std::string&)>;
  using DatasetHandlerFactory = std::function<std::unique_ptr<DatasetHandler>()>;
  /// A new IOD (owned by the caller) when it reads this data set better than the default, or null.
  using LoaderIOD = std::function<IOD*(DcmDataset&, const std::string&)>;
  /// The SOP class UID to write the set under, or empty when the writer declines the set.
  using SopClassFunction = std::function<std::string(SharedImageSet&)>;
  /// Fills an empty data set with the set under the SOP class; throws std::runtime_error.
  using WriteFunction =
    std::function<void(DcmDataset& dataset, const std::string& path, const SharedImageSet& set, const std::string& sopClass)>;

  static Id registerContainerFactory(ContainerFactory factory);
  /// The handler's options appear on the settings dialog's "DICOM" page (DatasetHandlerSettings)
  /// until the registration is taken back.
  static Id registerDefaultDatasetHandler(DatasetHandlerFactory factory);
  /// The registry owns the extension (null is refused).
  static Id registerDefaultExtension(std::unique_ptr<Extension> extension);
  static Id registerLoaderIOD(LoaderIOD factory);
  /// A writer that writes through an IOD of type IODType (constructed on an empty data set and
  /// the path, then `save(set, sopClass)`). A second writer of the same name is refused: logged
  /// "There is already a writer with that name: " + name (category "DICOM"), the first kept,
  /// 0 returned. `isDefault`: the writer may be chosen when the caller names none. `kinds`: the
  /// kinds of image set the writer may take (its SOP class function declines every other), so
  /// that a host refuses a DICOM output no writer takes before the work that makes it; empty
  /// when only the set itself tells.
  template <typename IODType>
  static Id registerWriterIOD(const std::string& name, SopClassFunction sopClass, bool isDefault,
                              std::vector<DataKind> kinds = {}) {
    return addWriter(name, std::move(sopClass), isDefault, std::move(kinds),
                     [](DcmDataset& dataset, const std::string& path, const SharedImageSet& set, const std::string& sop) {
                       IODType iod(dataset, path);
                       iod.save(set, sop);
                     });
  }
  /// Removes what the id registered; an unknown id changes nothing.
  static void unregister(Id id);

  // -- used by the loader and the writer ------------------------------------------------
  static std::unique_ptr<SharedImageSet> createContainer(DcmDataset& dataset, const std::string& path);
  /// New handlers, each configured from the options the user stored for it.
  static std::vector<std::unique_ptr<DatasetHandler>> createDatasetHandlers();
  static std::vector<std::unique_ptr<Extension>> createExtensions();
  /// The first loader IOD's answer, else the default reader (the enhanced multi-frame one when
  /// the data set has functional groups, else the multi-frame one).
  static std::unique_ptr<IOD> createIOD(DcmDataset& dataset, const std::string& path);

  struct WriterChoice {
    std::string name;
    std::string sopClass;
    WriteFunction write;
  };
  /// The named writer (any, when the name is empty: the first default writer in registration
  /// order that does not decline) with its SOP class for the set; none when it declines.
  static std::optional<WriterChoice> findWriter(SharedImageSet& set, const std::string& name = {});
  static std::vector<std::string> writerNames();
  /// Whether a default writer may take an image set of the kind: one that declared the kind, or
  /// declared none (then only the set itself tells, when it is written).
  static bool mayWriteKind(DataKind kind);

private:
  static Id addWriter(const std::string& name, SopClassFunction sopClass, bool isDefault, std::vector<DataKind> kinds,
                      WriteFunction write);
};

}  // namespace Velkaron::Dicom
