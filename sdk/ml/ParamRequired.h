#pragma once

namespace Velkaron::ML {

/// Whether an operation parameter must be given when the operation is configured from a
/// property block (docs/sdk.md "Learning operations").
enum class ParamRequired : int {
  No = 0,
  Yes = 1,
};

}  // namespace Velkaron::ML
