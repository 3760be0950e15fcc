#pragma once

#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/LibExport.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaron {

class AlgorithmController;
class AlgorithmControllerFactory;
class DataAnnotationFactory;
class DataController;
class DataList;

/// The process-wide list of algorithm, controller and data-annotation factories.
///
/// Factories are owned by the registry. Each is registered with an owner tag (the plug-in
/// that registered it, or null): a plug-in's factories run code of its library, so they are
/// removed with removeFactoriesOf before that library is unloaded.
class VELKARON_LIB_EXPORT FactoryRegistry {
public:
  static FactoryRegistry& instance();

  FactoryRegistry(const FactoryRegistry&) = delete;
  FactoryRegistry& operator=(const FactoryRegistry&) = delete;

  /// Null factories are ignored.
  void addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory, const void* owner = nullptr);
  void addControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory, const void* owner = nullptr);
  void addAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory, const void* owner = nullptr);
  /// Destroys every factory registered with this owner tag.
  void removeFactoriesOf(const void* owner);

  std::vector<AlgorithmFactory*> algorithmFactories() const;
  std::vector<AlgorithmControllerFactory*> controllerFactories() const;
  std::vector<DataAnnotationFactory*> annotationFactories() const;

  /// The registration of `fullId` in the first factory (in registration order) that has it.
  const AlgorithmFactory::Descriptor* algorithmDescriptor(const std::string& fullId) const;
  /// What an id no factory registers probably meant, as the hosts append it to their "unknown
  /// algorithm" message: " (did you mean US.GlSweepCompounding?)" for a mistyped id (the one
  /// wording of NearestName), " (did you mean A.Invert, B.Invert?)" for an id without the prefix
  /// that factories register it under; "" when none is near.
  std::string algorithmIdSuggestion(const std::string& id) const;
  /// Creates `fullId` on `data` through the first factory that has it; null when none does
  /// or the algorithm refuses the data.
  std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& fullId, const DataList& data) const;

  /// A new panel for `algorithm` from the first controller factory (in registration order)
  /// that has one, owned by the caller; null when none has one or `algorithm` is null.
  AlgorithmController* createController(Algorithm* algorithm) const;
  /// The names of the data controllers of every controller factory that accept `data`, in
  /// registration order.
  std::vector<std::string> compatibleDataControllers(const DataList& data) const;
  /// A new data controller `name` (registered name or its last component) on `data` from
  /// the first factory that has it and whose panel accepts the data; null otherwise.
  DataController* createDataController(const std::string& name, const DataList& data) const;
  /// Whether some factory registers a data controller `name` (registered name or its last
  /// component), whatever data it takes.
  bool hasDataController(const std::string& name) const;
  /// What a data-controller name no factory registers probably meant (its last component or
  /// its registered name), in the words of algorithmIdSuggestion; "" when none is near.
  std::string dataControllerSuggestion(const std::string& name) const;

private:
  FactoryRegistry() = default;
  ~FactoryRegistry();

  template <typename F>
  struct Entry {
    std::unique_ptr<F> factory;
    const void* owner;
  };

  mutable std::recursive_mutex m_mutex;
  std::vector<Entry<AlgorithmFactory>> m_algorithmFactories;
  std::vector<Entry<AlgorithmControllerFactory>> m_controllerFactories;
  std::vector<Entry<DataAnnotationFactory>> m_annotationFactories;
};

}  // namespace Velkaron
