#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/ml/DataElement.h"
#include "sdk/ml/MlExport.h"

#include <memory>
#include <string>

namespace Velkaron {
class Properties;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::ML {

/// Which image items of a data element an operation transforms (the codes operations pass,
/// docs/sdk.md "Learning operations").
enum class ProcessingPolicy : int {
  EverythingButLabels = 0,  ///< images of any modality except label maps
  Everything = 1,           ///< every image, label maps included
  OnlyLabels = 2,           ///< label maps only
};

/// One step of a learning pipeline (augmentation, cropping, cutting frames, ...): it
/// transforms the items of a data element, images through processImages, boxes through
/// processBoxes and key points through processPoints. Its parameters are
/// AdvancedParameters, configured from a property block.
class VELKARON_ML_EXPORT Operation : public Configurable {
public:
  Operation(std::string name, ProcessingPolicy policy);
  ~Operation() override;

  const std::string& name() const { return m_name; }
  ProcessingPolicy processingPolicy() const { return m_policy; }

  /// Transforms every item of `element` that the policy covers, in place. Throws
  /// OperationError when an item cannot be processed.
  virtual void process(DataElement& element);
  /// The images transformed; the default returns them unchanged.
  virtual std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input);
  /// Boxes and key points transformed in place; the defaults leave them unchanged.
  virtual void processBoxes(BoundingBoxSet& boxes);
  virtual void processPoints(KeypointSet& points);

  /// Configures the parameters from `p`; false (with the parameters read so far kept) when a
  /// required parameter is missing or a given value cannot be read.
  bool configureOperation(const Properties& p);

  /// True for a null set and for a set without frames.
  static bool inputIsEmptyOrNull(const std::shared_ptr<SharedImageSet>& input);

protected:
  /// Throws OperationError with this operation's name.
  [[noreturn]] void raise(const std::string& message) const;
  bool covers(const SharedImageSet& images) const;

private:
  std::string m_name;
  ProcessingPolicy m_policy;
};

}  // namespace Velkaron::ML
