#pragma once

#include "sdk/core/Flags.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/OwningDataList.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <type_traits>
#include <vector>

namespace Velkaron {

class DataList;

/// A named set of algorithms that can be created by id from a data selection.
///
/// Algorithms are registered under "<factory name>.<id>" (their full id) with a ';'-separated
/// menu path. The factory never creates an algorithm to find out whether it fits some data:
/// the compatibility test calls the class's createCompatible with a null output.
class VELKARON_LIB_EXPORT AlgorithmFactory {
public:
  /// Attribute flags of a registration (values fixed, see docs/sdk.md).
  enum class Attribute : unsigned {
    None = 0,
    Hidden = 1,        ///< not offered in menus; created by id only
    Experimental = 2,  ///< offered, but marked as experimental
    QuickAccess = 4,   ///< also offered in the quick-access menu of the selected data
  };
  using Attributes = Flags<Attribute>;

  /// Creates the algorithm on data, or returns null (logging why when it failed).
  using Creator = std::function<std::unique_ptr<Algorithm>(const DataList&)>;
  using CompatibilityTest = std::function<bool(const DataList&)>;

  /// What the factory keeps per registered algorithm.
  struct Descriptor {
    std::string id;  ///< full id: "<factory name>.<id>"
    std::string menuPath;
    Attributes attributes;
    Creator create;
    CompatibilityTest isCompatible;
    std::map<std::type_index, std::string> typeIds;  ///< algorithm class -> full id
  };

  explicit AlgorithmFactory(std::string name);
  AlgorithmFactory(const AlgorithmFactory&) = delete;
  AlgorithmFactory& operator=(const AlgorithmFactory&) = delete;
  virtual ~AlgorithmFactory();

  const std::string& name() const { return m_name; }

  /// Creates the algorithm registered under `fullId` on `data`; null when the id is unknown,
  /// the data does not fit or creation failed.
  virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& fullId, const DataList& data) const;
  /// The registrations whose compatibility test accepts `data`, in registration order.
  virtual std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
  /// The registration of `fullId`, or null.
  virtual const Descriptor* algorithmDescriptor(const std::string& fullId) const;
  /// Every registration, in registration order.
  virtual std::vector<const Descriptor*> algorithmDescriptors() const;

  /// A small input of a kind the factory's algorithms take, made on request.
  struct ExampleInput {
    std::string description;  ///< what it is, as a user names it ("one sweep", "a volume and a sweep")
    std::function<OwningDataList()> create;
  };
  /// Inputs of each kind the factory's algorithms take, small enough to make at once. A host
  /// creates an algorithm on the first one its compatibility test accepts to describe its
  /// parameters without data of the user's, and names all those it accepts. The base offers
  /// only the empty input ("nothing").
  virtual std::vector<ExampleInput> exampleInputs() const;

  /// Registers the algorithm class T under "<name>.<id>". T derives from Algorithm and has
  /// the static createCompatible(const DataList&, Algorithm**). A non-empty `defaults` block
  /// is applied to every created instance. Returns false (and logs) when the full id is
  /// already registered.
  template <typename T>
  bool registerAlgorithm(const std::string& id, const std::string& menuPath, Attributes attributes = {},
                         Properties defaults = Properties()) {
    static_assert(std::is_base_of_v<Algorithm, T>, "registered classes derive from Algorithm");
    CreateCompatible createCompatible = [](const DataList& data, Algorithm** out) -> bool {
      return T::createCompatible(data, out);
    };
    return addRegistration(id, menuPath, attributes, std::move(defaults), createCompatible, typeid(T), {});
  }

  /// Registers T as registerAlgorithm does, offered only where `condition` holds. The condition
  /// is asked once, when the registration is first looked at (listed, looked up by id, tested
  /// against data), not here: a question that is costly to answer (whether OpenCL is usable
  /// loads the OpenCL driver) is then paid only by processes that look at the algorithms. The
  /// full id counts as registered from now on, whatever the answer.
  template <typename T>
  bool registerAlgorithmWhen(std::function<bool()> condition, const std::string& id, const std::string& menuPath,
                             Attributes attributes = {}, Properties defaults = Properties()) {
    static_assert(std::is_base_of_v<Algorithm, T>, "registered classes derive from Algorithm");
    CreateCompatible createCompatible = [](const DataList& data, Algorithm** out) -> bool {
      return T::createCompatible(data, out);
    };
    return addRegistration(id, menuPath, attributes, std::move(defaults), createCompatible, typeid(T),
                           std::move(condition));
  }

private:
  using CreateCompatible = bool (*)(const DataList&, Algorithm**);
  struct Registration;

  bool addRegistration(const std::string& id, const std::string& menuPath, Attributes attributes,
                       Properties defaults, CreateCompatible createCompatible, std::type_index type,
                       std::function<bool()> condition);
  /// The registration of `fullId`, offered or not; null when there is none.
  const Registration* findRegistration(const std::string& fullId) const;

  std::string m_name;
  std::vector<std::unique_ptr<Registration>> m_registrations;
};

}  // namespace Velkaron
