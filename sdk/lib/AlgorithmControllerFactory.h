#pragma once

#include "sdk/lib/LibExport.h"

#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace Velkaron {

class Algorithm;
class AlgorithmController;
class DataController;
class DataList;

/// Gives the panels (controllers) of a plug-in: the panel of an algorithm (create) and the
/// panels it offers for a data selection (data controllers, registered by name).
///
/// The panels themselves are widgets of the GUI library (sdk/gui); this class only hands
/// them out, so it needs no widget header and the FactoryRegistry can own it. Panels are
/// returned as new objects owned by the caller.
class VELKARON_LIB_EXPORT AlgorithmControllerFactory {
public:
  /// Called with a requested name, the data and an output slot (may be null). Returns the
  /// registered name when the panel class accepts the data, else "". The panel is created in
  /// `*out` only when `out` is not null and the requested name is the registered name or its
  /// last ';'-separated component.
  using DataControllerCreator =
    std::function<std::string(const std::string& requestedName, const DataList& data, DataController** out)>;

  explicit AlgorithmControllerFactory(std::string name = {});
  AlgorithmControllerFactory(const AlgorithmControllerFactory&) = delete;
  AlgorithmControllerFactory& operator=(const AlgorithmControllerFactory&) = delete;
  virtual ~AlgorithmControllerFactory();

  const std::string& name() const { return m_name; }

  /// A new panel for `algorithm`, owned by the caller; null when this factory has none for
  /// it (the default).
  virtual AlgorithmController* create(Algorithm* algorithm) const;

  /// The names of the registered data controllers that accept `data`, in registration order.
  /// Asking never creates a panel.
  virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

  /// A new data controller of the given name (the registered name or its last component) on
  /// `data`, owned by the caller; null when the name is unknown or the panel refuses the data.
  DataController* createDataController(const std::string& name, const DataList& data) const;

  /// The registered data-controller names, in registration order.
  std::vector<std::string> dataControllerNames() const;
  /// The name the panel class `type` was registered under; "" when it was not.
  std::string dataControllerName(std::type_index type) const;

  /// Registers the panel class T under `name` (a menu path such as "Ultrasound;Sweep Display").
  /// T has the static `bool createCompatible(const DataList&, DataController**)`. Nothing is
  /// registered (false) when the last component of `name` equals, ignoring case, the last
  /// component of a data-controller name of this factory or of any factory in the
  /// FactoryRegistry.
  template <typename T>
  bool registerDataController(const std::string& name) {
    const std::string registered = name;
    DataControllerCreator creator = [registered](const std::string& requestedName, const DataList& data,
                                                 DataController** out) -> std::string {
      if (!isRequestedName(requestedName, registered))
        out = nullptr;
      return T::createCompatible(data, out) ? registered : std::string();
    };
    return addDataController(name, std::move(creator), typeid(T));
  }

  /// Whether `requestedName` asks for the data controller registered as `registeredName`:
  /// it is that name or its last ';'-separated component.
  static bool isRequestedName(const std::string& requestedName, const std::string& registeredName);

private:
  bool addDataController(const std::string& name, DataControllerCreator creator, std::type_index type);

  struct DataControllerEntry {
    std::string name;
    DataControllerCreator create;
  };

  std::string m_name;
  std::vector<DataControllerEntry> m_dataControllers;
  std::map<std::type_index, std::string> m_dataControllerTypes;
};

}  // namespace Velkaron
