#pragma once

#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Raw ultrasound data carried beside a B-mode image set: image sets of raw samples (RF or
/// prescan), IQ data and the images derived from IQ data, each with a type code. It travels
/// with its B-mode set through copies and files; its property block holds one sub-block per
/// set, in order, with the set saved as a compressed ".vkf" file in base64
/// ("imageSerialization") and its type code ("type"). Readers ignore the sub-block names.
class VELKARON_US_EXPORT RawDataComponent : public DataComponent {
public:
  /// The kind of a raw set; the values are stored in files.
  enum Type : int {
    Raw = 1,             ///< raw samples (RF or prescan image)
    IQ = 3,              ///< IQ data, in-phase in channel 0, quadrature in channel 1
    IQLogMagnitude = 4,  ///< log magnitude derived from the IQ set
    IQPhase = 5,         ///< phase derived from the IQ set
  };
  static constexpr const char* kId = "RawDataComponent";
  /// The id older files store the component under.
  static constexpr const char* kAliasId = "UltrasoundRawDataComponent";

  RawDataComponent();
  RawDataComponent(const RawDataComponent& other);
  /// Replaces the sets with deep copies of `other`'s; assigning a component to itself keeps them.
  RawDataComponent& operator=(const RawDataComponent& other);
  ~RawDataComponent() override;

  /// Same number of sets and types; per set the same frame count, equal frame descriptors and
  /// byte-identical pixels. The type codes themselves are not compared.
  bool operator==(const RawDataComponent& other) const;

  std::string id() const override { return kId; }
  std::unique_ptr<DataComponent> clone() const override;

  /// Appends `set` with its type; the set's property "topDown" becomes true.
  void addRawData(std::unique_ptr<SharedImageSet> set, Type type);
  /// The sets' names, in order.
  std::vector<std::string> getNames() const;
  /// The first set named `name`, or null; the component keeps it.
  SharedImageSet* getImage(const std::string& name) const;

  /// Appends the sets of every sub-block that decodes and loads; others are skipped. A
  /// sub-block without "type" gives its set the type Raw.
  void configure(const Properties* p) override;
  /// One sub-block per set; a set that cannot be saved is logged and ends the writing.
  void configuration(Properties* p) const override;

  std::vector<Type> types;
  std::vector<std::unique_ptr<SharedImageSet>> images;

private:
  static std::unique_ptr<SharedImageSet> readSet(const Properties& block);
};

}  // namespace Velkaron::US
