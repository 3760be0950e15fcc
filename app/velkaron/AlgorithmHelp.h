#pragma once

#include <string>

namespace Velkaron {
class DataList;
}

namespace Velkaron::App {

/// `velkaron run ID --help` and `velkaron list --keys ID`: the algorithm's menu path, the
/// kinds of input it takes (its factory's example inputs that its compatibility test accepts)
/// and its parameters (AlgorithmParameters), read from an instance created on `inputs`, or on
/// the first example input it takes when `inputs` is empty. Throws std::runtime_error for an
/// unknown id or inputs it refuses.
std::string algorithmHelp(const std::string& id, const DataList& inputs);

/// "unknown algorithm 'US.GlSweepCompunding' (did you mean US.GlSweepCompounding?) ('velkaron
/// list' shows the registered ones)": the one answer of `run` and `list --keys` to an id no
/// factory registers.
std::string unknownAlgorithmMessage(const std::string& id);

/// "it takes: one sweep; several sweeps" (the example inputs the algorithm accepts), for the
/// message that refuses inputs.
std::string acceptedInputs(const std::string& id);

}  // namespace Velkaron::App
