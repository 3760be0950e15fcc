#include "app/velkaron/RunCommand.h"

#include "app/datafiles/DataFiles.h"

#include "sdk/core/ParameterBase.h"
#include "sdk/core/Progress.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

namespace Velkaron::App {

namespace {

/// Ids are only found in full ("US.GlSweepCompounding"); a bare id that some factory offers
/// gets the full one suggested.
std::string unknownAlgorithmMessage(const std::string& id) {
  std::vector<std::string> candidates;
  for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
    for (const AlgorithmFactory::Descriptor* descriptor : factory->algorithmDescriptors())
      if (descriptor->id.size() > id.size() + 1 && descriptor->id.ends_with("." + id))
        candidates.push_back(descriptor->id);
  std::string message = "unknown algorithm '" + id + "'";
  if (!candidates.empty())
    return fmt::format("{} (did you mean {}?)", message, fmt::join(candidates, ", "));
  return message + " ('velkaron list' shows the registered ones)";
}

/// The parameter names the algorithm reports in its configuration, plus any registered
/// parameter that an overridden configuration() leaves out and the keys only configure()
/// reads.
std::vector<std::string> parameterNames(const Algorithm& algorithm) {
  Properties configuration;
  algorithm.configuration(&configuration);
  std::vector<std::string> names = configuration.paramNames();
  for (const ParameterBase* parameter : algorithm.parameters())
    if (!configuration.hasParam(parameter->name()))
      names.push_back(parameter->name());
  for (const std::string& key : algorithm.configureOnlyKeys())
    if (!configuration.hasParam(key))
      names.push_back(key);
  return names;
}

/// Refuses a value in `block` that a registered parameter of the algorithm cannot convert:
/// configure() alone would keep the old value without a word. `source` tells where the
/// values came from (empty for --set).
void requireConvertible(Algorithm& algorithm, const Properties& block, const std::string& id,
                        const std::string& source) {
  for (ParameterBase* parameter : algorithm.parameters())
    if (block.hasParam(parameter->name()) && !parameter->readFrom(block))
      throw std::runtime_error(fmt::format("invalid value '{}' for parameter '{}' of {}{}",
                                           *block.paramText(parameter->name()), parameter->name(), id, source));
}

/// Sets the parameters given with --set from their text form, all in one block as a
/// Properties file would hold them: keys an algorithm reads together (a frame size's x and
/// y) then arrive together. A later --set of the same key wins.
void applySettings(Algorithm& algorithm, const std::string& id,
                   const std::vector<std::pair<std::string, std::string>>& settings) {
  if (settings.empty())
    return;
  const std::vector<std::string> names = parameterNames(algorithm);
  Properties block;
  for (const auto& [key, value] : settings) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      const std::string known =
        names.empty() ? "it has no parameters" : fmt::format("its parameters: {}", fmt::join(names, ", "));
      throw std::runtime_error(fmt::format("{} has no parameter '{}' ({})", id, key, known));
    }
    block.setParamText(key, value);
  }
  requireConvertible(algorithm, block, id, "");
  algorithm.configure(&block);
}

std::string inputSummary(const RunRequest& request, size_t items) {
  if (request.inputs.empty())
    return "no inputs";
  return fmt::format("{} item{} from '{}'", items, items == 1 ? "" : "s", fmt::join(request.inputs, "', '"));
}

}  // namespace

RunRequest parseRunArguments(const Arguments& arguments) {
  RunRequest request;
  bool haveOutput = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size())
        throw UsageError{"'" + argument + "' needs a value"};
      return arguments[++i];
    };
    if (argument == "-o" || argument == "--output") {
      if (haveOutput)
        throw UsageError{"'run' takes one output file"};
      request.output = value();
      haveOutput = true;
    } else if (argument == "--set") {
      const std::string& setting = value();
      const size_t equals = setting.find('=');
      if (equals == std::string::npos || equals == 0)
        throw UsageError{"'--set' expects key=value, got '" + setting + "'"};
      request.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    } else if (argument == "--config") {
      if (!request.configFile.empty())
        throw UsageError{"'run' takes one --config file"};
      request.configFile = value();
      if (request.configFile.empty())
        throw UsageError{"'--config' needs a file name"};
    } else if (argument == "--in-place") {
      request.inPlace = true;
    } else if (argument.size() > 1 && argument.front() == '-') {
      throw UsageError{"unknown option for 'run': " + argument};
    } else if (request.algorithmId.empty()) {
      request.algorithmId = argument;
    } else {
      request.inputs.push_back(argument);
    }
  }
  if (request.algorithmId.empty())
    throw UsageError{"'run' needs an algorithm id"};
  // Whether the output may be left out depends on the algorithm (an exporter writes its
  // location itself); runCommand checks that once the algorithm exists.
  if (haveOutput && request.output.empty())
    throw UsageError{"'run' needs an output file (-o FILE)"};
  if (request.inPlace && request.inputs.empty())
    throw UsageError{"'--in-place' writes the inputs, but none were given"};
  return request;
}

int runCommand(const Arguments& arguments) {
  const RunRequest request = parseRunArguments(arguments);
  const std::string& id = request.algorithmId;
  if (!request.output.empty())
    checkOutputFormat(request.output);

  FactoryRegistry& registry = FactoryRegistry::instance();
  const AlgorithmFactory::Descriptor* descriptor = registry.algorithmDescriptor(id);
  if (!descriptor)
    throw std::runtime_error(unknownAlgorithmMessage(id));

  TerminalProgress progress(stderr);
  std::vector<OwningDataList> files;
  DataList inputs;
  for (const std::string& path : request.inputs) {
    files.push_back(loadDataFile(path, &progress));
    for (Data* item : files.back().asDataList())
      inputs.add(item);
  }
  if (!descriptor->isCompatible(inputs))
    throw std::runtime_error(id + " does not accept the given inputs (" + inputSummary(request, inputs.size()) + ")");

  std::unique_ptr<Algorithm> algorithm = registry.instantiateAlgorithm(id, inputs);
  if (!algorithm)
    throw std::runtime_error("could not create " + id + " on the given inputs");
  const auto* io = dynamic_cast<const IoAlgorithm*>(algorithm.get());
  const bool exporter = io && io->ioMode() == IoAlgorithm::IoMode::Write;
  // A reader always hands out what it read; other algorithms may hand out nothing (they
  // write a file of their own, or change their inputs), which is known after compute.
  const bool reader = io && !exporter;
  if (request.output.empty() && reader)
    throw UsageError{"'run' needs an output file (-o FILE)"};
  if (!request.configFile.empty()) {
    const std::unique_ptr<Properties> configuration = PropertiesXml::loadFile(request.configFile);
    requireConvertible(*algorithm, *configuration, id, " in '" + request.configFile + "'");
    algorithm->configure(configuration.get());
  }
  applySettings(*algorithm, id, request.settings);

  algorithm->setProgress(&progress);
  try {
    algorithm->compute();
  } catch (const std::exception& error) {
    throw std::runtime_error(id + " failed: " + error.what());
  } catch (...) {
    throw std::runtime_error(id + " failed: unknown exception");
  }
  algorithm->setProgress(nullptr);
  if (const int status = algorithm->status(); status != Algorithm::Success)
    throw std::runtime_error(id + " failed with status " + Algorithm::statusText(status));

  const OwningDataList output = algorithm->takeOutput();
  SharedImageSet::completeSelections(output.asDataList());
  if (exporter && request.output.empty()) {
    std::printf("%s: written to '%s'\n", id.c_str(), io->location().c_str());
    return 0;
  }
  if (request.output.empty()) {
    if (!output.empty())
      throw UsageError{"'run' needs an output file (-o FILE)"};
    std::printf("%s: done (it hands out no data)\n", id.c_str());
    return 0;
  }
  if (request.inPlace) {
    if (!output.empty())
      throw std::runtime_error(fmt::format("{} handed out {} new item{}, which --in-place would not write; run it "
                                           "without --in-place",
                                           id, output.size(), output.size() == 1 ? "" : "s"));
    saveDataFile(inputs, request.output, &progress);
    std::printf("%s: %zu item%s written (the inputs, changed in place)\n", request.output.c_str(), inputs.size(),
                inputs.size() == 1 ? "" : "s");
    return 0;
  }
  if (output.empty())
    throw std::runtime_error(id + " produced no output; nothing was written to '" + request.output + "'");
  saveDataFile(output.asDataList(), request.output, &progress);
  std::printf("%s: %zu item%s written\n", request.output.c_str(), output.size(), output.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace Velkaron::App
