/*
 * Builds the console texts about one algorithm: its help page, the message for an unknown id and
 * the list of inputs it takes. An id is first resolved to the factory that registers it, then that
 * factory's example inputs are tested against the algorithm's descriptor. When the user gave no
 * inputs, the same pass leaves an instance whose parameters can be described. Console logging is
 * quieted for that pass only, so an instance made on the user's inputs logs as usual.
 */
#include "app/velkaron/AlgorithmHelp.h"

#include "app/velkaron/AlgorithmParameters.h"

#include "sdk/core/Log.h"
#include "sdk/lib/FactoryRegistry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Velkaron::App {

namespace {

// The first factory in registry order that has a descriptor for the id wins; null when none has.
// Callers test for null before they dereference the descriptor.
const AlgorithmFactory* factoryOf(const std::string& id) {
  for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
    if (factory->algorithmDescriptor(id))
      return factory;
  return nullptr;
}

/// The kinds of input `descriptor` takes, and an instance on the first of them.
struct ExampleRun {
  std::vector<std::string> acceptedInputs;
  OwningDataList data;  // outlives the algorithm, which may refer to it
  // Declared after data, so it is destroyed first. Stays null when no instance was asked for or no
  // example fits.
  std::unique_ptr<Algorithm> algorithm;
};

/// Quiets the terminal while algorithms are made on example inputs: what they log there (a label
/// without a medium, a missing model) is about made-up data, never about the user's.
class QuietConsole {
public:
  QuietConsole() : m_previous(Log::consoleLevel()) { Log::setConsoleLevel(Log::Error + 1); }
  // Restores the level on every way out of the scope, also when a factory throws.
  ~QuietConsole() { Log::setConsoleLevel(m_previous); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

private:
  int m_previous;
};

/// With `instantiate`, the algorithm is created on the first accepted input.
ExampleRun runOnExamples(const AlgorithmFactory& factory, const AlgorithmFactory::Descriptor& descriptor,
                         bool instantiate) {
  const QuietConsole quiet;
  ExampleRun run;
  for (const AlgorithmFactory::ExampleInput& example : factory.exampleInputs()) {
    OwningDataList data = example.create();
    if (!descriptor.isCompatible(data.asDataList()))
      continue;
    // The loop goes on after an instance exists: if the second and third examples fit, both are
    // listed and the instance is made on the second.
    run.acceptedInputs.push_back(example.description);
    if (instantiate && !run.algorithm) {
      // Moved before the instance is created, because the local list ends with this iteration.
      run.data = std::move(data);
      run.algorithm = factory.instantiateAlgorithm(descriptor.id, run.data.asDataList());
    }
  }
  return run;
}

}  // namespace

std::string acceptedInputs(const std::string& id) {
  const AlgorithmFactory* factory = factoryOf(id);
  if (!factory)
    return {};
  const ExampleRun run = runOnExamples(*factory, *factory->algorithmDescriptor(id), false);
  if (run.acceptedInputs.empty())
    return fmt::format("'velkaron run {} --help' describes it", id);
  return fmt::format("it takes: {}", fmt::join(run.acceptedInputs, "; "));
}

std::string unknownAlgorithmMessage(const std::string& id) {
  return "unknown algorithm '" + id + "'" + FactoryRegistry::instance().algorithmIdSuggestion(id) +
         " ('velkaron list' shows the registered ones)";
}

std::string algorithmHelp(const std::string& id, const DataList& inputs) {
  const AlgorithmFactory* factory = factoryOf(id);
  if (!factory)
    throw std::runtime_error(unknownAlgorithmMessage(id));
  const AlgorithmFactory::Descriptor& descriptor = *factory->algorithmDescriptor(id);

  std::string text = fmt::format("{}  ({})\n", id, descriptor.menuPath);
  text += fmt::format("Usage: velkaron run {} [INPUT...] [--set KEY=VALUE ...] [--config FILE] [--modality "
                      "[FILE=]NAME] [--in-place] [--quiet] [--fail-implausible] [--seed N] [-o OUTPUT]\n",
                      id);
  ExampleRun run = runOnExamples(*factory, descriptor, inputs.empty());
  text += run.acceptedInputs.empty() ? std::string("Inputs: none of the kinds the plug-in knows\n")
                                     : fmt::format("Inputs: {}\n", fmt::join(run.acceptedInputs, "; "));
  // Declared after run, so an instance taken from it is destroyed before the example data it may
  // refer to.
  std::unique_ptr<Algorithm> algorithm;
  if (!inputs.empty()) {
    if (!descriptor.isCompatible(inputs))
      throw std::runtime_error(id + " does not accept the given inputs");
    algorithm = factory->instantiateAlgorithm(id, inputs);
  } else {
    algorithm = std::move(run.algorithm);
  }
  // Without an instance there are no declarations to read, so the text ends with a hint instead.
  if (!algorithm)
    return text + fmt::format("Parameters: give inputs to list them (velkaron run {} INPUT... --help)\n", id);
  return text + AlgorithmParameters(*algorithm, id).describe();
}

}  // namespace Velkaron::App
