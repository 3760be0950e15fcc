/*
 * Supplies the default behaviour of a pipeline step. process() walks the items of a data element
 * and sends images, boxes and key points to the virtual method for their kind; the defaults change
 * nothing, so a subclass overrides just the kinds it handles. configureOperation() fills the
 * parameters from a property block, and raise() reports a failure under the operation's name.
 */
#include "sdk/ml/Operation.h"

#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/OperationError.h"

namespace Velkaron::ML {

Operation::Operation(std::string name, ProcessingPolicy policy) : m_name(std::move(name)), m_policy(policy) {}

Operation::~Operation() = default;

bool Operation::covers(const SharedImageSet& images) const {
  const bool label = images.modality() == Data::Modality::Label;
  switch (m_policy) {
    case ProcessingPolicy::EverythingButLabels:
      return !label;
    case ProcessingPolicy::Everything:
      return true;
    case ProcessingPolicy::OnlyLabels:
      return label;
  }
  return false;
}

void Operation::process(DataElement& element) {
  for (auto& [name, item] : element.items()) {
    if (auto* images = std::get_if<std::shared_ptr<SharedImageSet>>(&item)) {
      // The policy filters images alone; boxes and key points are handed on whatever it says. The
      // returned pointer replaces the item, so processImages may give back a different set.
      if (*images && covers(**images))
        *images = processImages(*images);
    } else if (auto* boxes = std::get_if<std::shared_ptr<BoundingBoxSet>>(&item)) {
      if (*boxes)
        processBoxes(**boxes);
    } else if (auto* points = std::get_if<std::shared_ptr<KeypointSet>>(&item)) {
      if (*points)
        processPoints(**points);
    }
  }
}

std::shared_ptr<SharedImageSet> Operation::processImages(std::shared_ptr<SharedImageSet> input) { return input; }

void Operation::processBoxes(BoundingBoxSet&) {}

void Operation::processPoints(KeypointSet&) {}

// A failure does not end the loop: later parameters are still read, and the result tells only that
// something was amiss. A parameter absent from the block is left as it is.
bool Operation::configureOperation(const Properties& p) {
  bool complete = true;
  for (ParameterBase* parameter : parameters()) {
    if (!p.hasParam(parameter->name())) {
      auto* info = dynamic_cast<AdvancedParameterInfo*>(parameter);
      if (info && info->required() == ParamRequired::Yes)
        complete = false;
      continue;
    }
    if (!parameter->readFrom(p))
      complete = false;
  }
  return complete;
}

bool Operation::inputIsEmptyOrNull(const std::shared_ptr<SharedImageSet>& input) {
  return !input || input->size() == 0;
}

void Operation::raise(const std::string& message) const { throw OperationError(m_name, message); }

}  // namespace Velkaron::ML
