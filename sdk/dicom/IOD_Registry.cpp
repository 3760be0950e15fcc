/*
 * Keeps process-wide lists of factories, extensions and writers behind one mutex and answers the
 * loader and the writer from them. Registering appends an entry under a fresh id, and unregister()
 * takes the entries with that id out of the lists. Lookups that run registered functions first
 * copy the list under the lock and call the functions after releasing it, so such a function may
 * use the registry itself. Entries are appended at the end, so list order is registration order
 * and decides who is asked first.
 */
#include "sdk/dicom/IOD_Registry.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/DatasetHandlerSettings.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/Extension.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>

namespace Velkaron::Dicom {

namespace {

template <typename T>
struct RegistryEntry {
  IOD_Registry::Id id;
  T value;
};

struct WriterEntry {
  std::string name;
  IOD_Registry::SopClassFunction sopClass;
  bool isDefault;
  std::vector<DataKind> kinds;  ///< empty: any kind the SOP class function takes
  IOD_Registry::WriteFunction write;
};

// One mutex guards the id counter and the lists together; it is not recursive, so code that holds
// it must not call a public function of the registry.
struct RegistryState {
  std::mutex mutex;
  // Starts at 1 because 0 means a refused registration. The lists share this counter, so an id
  // belongs to one registration and unregister() needs no hint about which list to search.
  IOD_Registry::Id nextId = 1;
  std::vector<RegistryEntry<IOD_Registry::ContainerFactory>> containers;
  std::vector<RegistryEntry<IOD_Registry::DatasetHandlerFactory>> handlers;
  /// The display name of each registered handler, for its group in the settings dialog.
  std::vector<RegistryEntry<std::string>> handlerNames;
  std::vector<RegistryEntry<std::shared_ptr<Extension>>> extensions;
  std::vector<RegistryEntry<IOD_Registry::LoaderIOD>> loaders;
  std::vector<RegistryEntry<WriterEntry>> writers;
};

// The local static is built on first use, so registrations made during static initialisation find
// it ready, whichever source file is initialised first.
RegistryState& registryState() {
  static RegistryState state;
  return state;
}

// The caller must hold the mutex: both the counter and the list change here.
template <typename T>
IOD_Registry::Id appendEntry(std::vector<RegistryEntry<T>>& list, T value) {
  const IOD_Registry::Id id = registryState().nextId++;
  list.push_back({id, std::move(value)});
  return id;
}

/// A copy of a list's values, so that callers run them without holding the lock.
template <typename T>
std::vector<T> registeredValues(const std::vector<RegistryEntry<T>>& list) {
  std::vector<T> values;
  for (const auto& entry : list)
    values.push_back(entry.value);
  return values;
}

}  // namespace

IOD_Registry::Id IOD_Registry::registerContainerFactory(ContainerFactory factory) {
  if (!factory)
    return 0;
  std::lock_guard lock(registryState().mutex);
  return appendEntry(registryState().containers, std::move(factory));
}

IOD_Registry::Id IOD_Registry::registerDefaultDatasetHandler(DatasetHandlerFactory factory) {
  if (!factory)
    return 0;
  // One handler made now names the group of options users see in the settings dialog.
  const std::unique_ptr<DatasetHandler> sample = factory();
  // The sample is made before the lock is taken, so a factory that calls the registry does not
  // block on the mutex its own thread holds.
  std::lock_guard lock(registryState().mutex);
  const Id id = appendEntry(registryState().handlers, std::move(factory));
  // A factory whose sample is null is still registered, but gets no name entry and no settings
  // group.
  if (sample) {
    DatasetHandlerSettings::addToSettingsDialog(*sample);
    registryState().handlerNames.push_back({id, sample->displayName()});
  }
  return id;
}

IOD_Registry::Id IOD_Registry::registerDefaultExtension(std::unique_ptr<Extension> extension) {
  if (!extension)
    return 0;
  std::lock_guard lock(registryState().mutex);
  return appendEntry(registryState().extensions, std::shared_ptr<Extension>(std::move(extension)));
}

IOD_Registry::Id IOD_Registry::registerLoaderIOD(LoaderIOD factory) {
  if (!factory)
    return 0;
  std::lock_guard lock(registryState().mutex);
  return appendEntry(registryState().loaders, std::move(factory));
}

IOD_Registry::Id IOD_Registry::addWriter(const std::string& name, SopClassFunction sopClass, bool isDefault,
                                         std::vector<DataKind> kinds, WriteFunction write) {
  std::lock_guard lock(registryState().mutex);
  auto& writers = registryState().writers;
  // The check and the append happen under one lock, so two threads cannot both add a writer of the
  // same name. findWriter() relies on this: a name matches at most one writer.
  if (std::any_of(writers.begin(), writers.end(), [&](const auto& entry) { return entry.value.name == name; })) {
    Log::warning("DICOM", "There is already a writer with that name: " + name);
    return 0;
  }
  return appendEntry(writers, WriterEntry{name, std::move(sopClass), isDefault, std::move(kinds), std::move(write)});
}

void IOD_Registry::unregister(Id id) {
  std::lock_guard lock(registryState().mutex);
  RegistryState& state = registryState();
  const auto matches = [id](const auto& entry) { return entry.id == id; };
  std::erase_if(state.containers, matches);
  std::erase_if(state.handlers, matches);
  // The names are collected before their entries are erased, since the test below must see only
  // the registrations that remain. With ids 3 and 5 both registered under one display name,
  // unregister(3) still finds the entry of 5 and keeps the group; unregister(5) then finds none
  // and removes it.
  std::vector<std::string> goneNames;
  for (const auto& entry : state.handlerNames)
    if (entry.id == id)
      goneNames.push_back(entry.value);
  std::erase_if(state.handlerNames, matches);
  // A group stays while another registration of a handler of that name remains.
  for (const std::string& name : goneNames)
    if (std::none_of(state.handlerNames.begin(), state.handlerNames.end(),
                     [&name](const auto& entry) { return entry.value == name; }))
      DatasetHandlerSettings::removeFromSettingsDialog(name);
  std::erase_if(state.extensions, matches);
  std::erase_if(state.loaders, matches);
  std::erase_if(state.writers, matches);
}

std::unique_ptr<SharedImageSet> IOD_Registry::createContainer(DcmDataset& dataset, const std::string& path) {
  std::vector<ContainerFactory> factories;
  {
    std::lock_guard lock(registryState().mutex);
    factories = registeredValues(registryState().containers);
  }
  // Stops at the first factory that returns a container; null tells the caller that no factory
  // claimed the data set.
  for (const ContainerFactory& factory : factories)
    if (auto container = factory(dataset, path))
      return container;
  return nullptr;
}

std::vector<std::unique_ptr<DatasetHandler>> IOD_Registry::createDatasetHandlers() {
  std::vector<DatasetHandlerFactory> factories;
  {
    std::lock_guard lock(registryState().mutex);
    factories = registeredValues(registryState().handlers);
  }
  std::vector<std::unique_ptr<DatasetHandler>> handlers;
  for (const DatasetHandlerFactory& factory : factories)
    if (auto handler = factory()) {
      // Stored options are read each time handlers are made, so a changed option takes effect with
      // the next load.
      DatasetHandlerSettings::load(*handler);
      handlers.push_back(std::move(handler));
    }
  return handlers;
}

std::vector<std::unique_ptr<Extension>> IOD_Registry::createExtensions() {
  // Unlike the factories, clone() runs while the lock is held, so an extension's clone() must not
  // call back into the registry.
  std::lock_guard lock(registryState().mutex);
  std::vector<std::unique_ptr<Extension>> extensions;
  for (const auto& entry : registryState().extensions)
    if (auto copy = entry.value->clone())
      extensions.push_back(std::move(copy));
  return extensions;
}

std::unique_ptr<IOD> IOD_Registry::createIOD(DcmDataset& dataset, const std::string& path) {
  std::vector<LoaderIOD> loaders;
  {
    std::lock_guard lock(registryState().mutex);
    loaders = registeredValues(registryState().loaders);
  }
  // A loader hands over a raw pointer that the caller owns; it is wrapped at once, and later
  // loaders are not asked.
  for (const LoaderIOD& loader : loaders)
    if (IOD* iod = loader(dataset, path))
      return std::unique_ptr<IOD>(iod);
  // Either sequence is enough, so a data set with only shared groups also gets the enhanced
  // reader.
  if (dataset.tagExists(DCM_PerFrameFunctionalGroupsSequence) || dataset.tagExists(DCM_SharedFunctionalGroupsSequence))
    return std::make_unique<EnhancedMultiFrameImageIOD>(dataset, path);
  return std::make_unique<MultiFrameImageIOD>(dataset, path);
}

std::optional<IOD_Registry::WriterChoice> IOD_Registry::findWriter(SharedImageSet& set, const std::string& name) {
  std::vector<WriterEntry> writers;
  {
    std::lock_guard lock(registryState().mutex);
    writers = registeredValues(registryState().writers);
  }
  for (const WriterEntry& writer : writers) {
    // An empty name skips the writers that are not default; a given name skips the writers called
    // otherwise and ignores the default flag, so a non-default writer is reached only by its name.
    if (name.empty() ? !writer.isDefault : writer.name != name)
      continue;
    // A writer without a SOP class function counts as declining. After a decline the search goes
    // on, which helps only when no name was given, as names are unique.
    if (std::string sopClass = writer.sopClass ? writer.sopClass(set) : std::string(); !sopClass.empty())
      return WriterChoice{writer.name, std::move(sopClass), writer.write};
  }
  return std::nullopt;
}

bool IOD_Registry::mayWriteKind(DataKind kind) {
  std::lock_guard lock(registryState().mutex);
  // Writers that are not default do not count, even when they declare the kind. One default writer
  // with an empty kinds list makes the answer true for every kind.
  return std::any_of(registryState().writers.begin(), registryState().writers.end(), [kind](const auto& entry) {
    const std::vector<DataKind>& kinds = entry.value.kinds;
    return entry.value.isDefault && (kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end());
  });
}

std::vector<std::string> IOD_Registry::writerNames() {
  std::lock_guard lock(registryState().mutex);
  std::vector<std::string> names;
  for (const auto& entry : registryState().writers)
    names.push_back(entry.value.name);
  return names;
}

}  // namespace Velkaron::Dicom
