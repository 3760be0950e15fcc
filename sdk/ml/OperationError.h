#pragma once

#include "sdk/ml/MlExport.h"

#include <stdexcept>
#include <string>

namespace Velkaron::ML {

/// What a learning operation throws when it cannot process its data: the message is the
/// operation's name, ": " and the reason.
class VELKARON_ML_EXPORT OperationError : public std::runtime_error {
public:
  OperationError(const std::string& operationName, const std::string& message)
    : std::runtime_error(operationName + ": " + message), m_operation(operationName) {}
  const std::string& operation() const { return m_operation; }

private:
  std::string m_operation;
};

}  // namespace Velkaron::ML
