#include "app/velkaron/RunCommand.h"

#include "app/datafiles/DataFiles.h"
#include "app/velkaron/AlgorithmHelp.h"
#include "app/velkaron/AlgorithmParameters.h"
#include "app/velkaron/CommandHint.h"
#include "app/velkaron/HelpText.h"
#include "app/velkaron/InfoCommand.h"
#include "app/velkaron/RunLog.h"
#include "app/velkaron/SavedForm.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/core/Log.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Progress.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/ReportsRegistration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Velkaron::App {

namespace {

/// The options of 'run', for the suggestion to a mistyped one.
const std::vector<std::string> kRunOptions = {"-o",     "--output",           "--set",      "--config",
                                              "--modality", "--seed",         "--fail-implausible",
                                              "--in-place", "--quiet",        "-q",         "--help", "-h"};

std::string inputSummary(const RunRequest& request, const DataList& items) {
  if (request.inputs.empty())
    return "no inputs";
  std::vector<std::string> summaries;
  for (const Data* item : items)
    summaries.push_back(itemSummary(*item));
  return fmt::format("{} item{} from '{}': {}", items.size(), items.size() == 1 ? "" : "s",
                     fmt::join(request.inputs, "', '"), fmt::join(summaries, "; "));
}

/// The modality a --modality NAME gives (without regard to case).
Data::Modality modalityOf(const std::string& name) {
  static const std::vector<std::pair<std::string, Data::Modality>> kNames = {
      {"CT", Data::Modality::CT},          {"MR", Data::Modality::MRI},    {"MRI", Data::Modality::MRI},
      {"US", Data::Modality::Ultrasound}, {"ultrasound", Data::Modality::Ultrasound},
      {"label", Data::Modality::Label},   {"xray", Data::Modality::XRay}, {"x-ray", Data::Modality::XRay},
      {"none", Data::Modality::None}};
  std::vector<std::string> names;
  for (const auto& [known, modality] : kNames) {
    if (AsciiText::equalIgnoringCase(name, known))
      return modality;
    names.push_back(known);
  }
  throw UsageError{"unknown modality '" + name + "' for --modality" + NearestName::didYouMean(name, names) +
                   " (CT, MR, US, label, xray or none)"};
}

bool isVolume(const Data& item) {
  return item.kind() == Data::Kind::Volume || item.kind() == Data::Kind::VolumeSet;
}

/// When the inputs are refused only because a volume states no modality (a MetaImage file
/// without a "Modality" line), says which modality would make them accepted and how to give it.
std::string modalityHint(const AlgorithmFactory::Descriptor& descriptor, const DataList& items) {
  for (Data* item : items) {
    auto* set = dynamic_cast<SharedImageSet*>(item);
    if (!set || !isVolume(*set) || set->modality() != Data::Modality::None)
      continue;
    for (const auto& [modality, name] : {std::pair{Data::Modality::CT, "CT"}, std::pair{Data::Modality::MRI, "MR"}}) {
      set->setModality(modality);
      const bool accepted = descriptor.isCompatible(items);
      set->setModality(Data::Modality::None);
      if (accepted)
        return fmt::format(". The volume '{}' states no modality; it is taken as {} with --modality {} (or --modality "
                           "FILE={} for its file alone)",
                           set->name(), name, name, name);
    }
  }
  return {};
}

/// The value of --seed: a whole number that fits 64 bits without a sign.
uint64_t seedOf(const std::string& text) {
  try {
    return CommandLineNumber::wholeNumber("--seed", text, 0, std::numeric_limits<uint64_t>::max());
  } catch (const std::invalid_argument& e) {
    throw UsageError{e.what()};
  }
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
    } else if (argument == "--modality") {
      const std::string& setting = value();
      const size_t equals = setting.rfind('=');
      if (equals == std::string::npos)
        request.modalities.emplace_back("", setting);
      else if (equals == 0 || equals + 1 == setting.size())
        throw UsageError{"'--modality' expects NAME or FILE=NAME, got '" + setting + "'"};
      else
        request.modalities.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
      modalityOf(request.modalities.back().second);  // refuses an unknown name now
    } else if (argument == "--seed") {
      if (request.seed)
        throw UsageError{"'run' takes one --seed"};
      request.seed = seedOf(value());
    } else if (argument == "--fail-implausible") {
      request.failImplausible = true;
    } else if (argument == "--in-place") {
      request.inPlace = true;
    } else if (argument == "--quiet" || argument == "-q") {
      request.quiet = true;
    } else if (argument == "--help" || argument == "-h") {
      request.help = true;
    } else if (argument.size() > 1 && argument.front() == '-') {
      throw UsageError{"unknown option for 'run': " + argument + NearestName::didYouMean(argument, kRunOptions)};
    } else if (request.algorithmId.empty()) {
      request.algorithmId = argument;
    } else {
      request.inputs.push_back(argument);
    }
  }
  if (request.help)
    return request;  // without an id the usage of velkaron, with one the algorithm's keys
  if (request.algorithmId.empty())
    throw UsageError{"'run' needs an algorithm id"};
  // Whether the output may be left out depends on the algorithm (an exporter writes its
  // location itself); runCommand checks that once the algorithm exists.
  if (haveOutput && request.output.empty())
    throw UsageError{"'run' needs an output file (-o FILE)"};
  if (request.inPlace && request.inputs.empty())
    throw UsageError{"'--in-place' writes the inputs, but none were given"};
  // Without a file to save them to, the changed inputs would be dropped after the whole run.
  if (request.inPlace && !haveOutput)
    throw UsageError{"'--in-place' saves the changed inputs to the output file, but none was given (-o FILE)"};
  return request;
}

namespace {

/// The items of every input file, kept alive while the run uses them.
struct LoadedInputs {
  std::vector<OwningDataList> files;
  DataList items;
};

LoadedInputs loadInputs(const std::vector<std::string>& paths, Progress* progress) {
  LoadedInputs loaded;
  for (const std::string& path : paths) {
    if (const std::string refusal = CommandHint::folderRefusal(path); !refusal.empty())
      throw std::runtime_error(refusal);
    loaded.files.push_back(loadDataFile(path, progress));
    for (Data* item : loaded.files.back().asDataList())
      loaded.items.add(item);
  }
  return loaded;
}

/// Gives the volumes the modality the command line names (--modality), where the files state
/// none or the user knows better.
void applyModalities(const std::vector<std::pair<std::string, std::string>>& modalities,
                     const std::vector<std::string>& paths, const LoadedInputs& loaded) {
  for (const auto& [file, name] : modalities) {
    const Data::Modality modality = modalityOf(name);
    if (file.empty()) {
      for (Data* item : loaded.items)
        if (auto* set = dynamic_cast<SharedImageSet*>(item); set && isVolume(*set) && set->modality() == Data::Modality::None)
          set->setModality(modality);
      continue;
    }
    const auto it = std::find(paths.begin(), paths.end(), file);
    if (it == paths.end())
      throw UsageError{"'--modality " + file + "=" + name + "' names a file that is not an input" +
                       NearestName::didYouMean(file, paths)};
    for (Data* item : loaded.files[static_cast<size_t>(it - paths.begin())].asDataList())
      if (auto* set = dynamic_cast<SharedImageSet*>(item); set && isVolume(*set))
        set->setModality(modality);
  }
}

/// Relative paths in a --config file name files beside it, wherever velkaron is started.
void resolvePathsFromConfigFolder(Properties& configuration, const std::string& configFile,
                                  const AlgorithmParameters& parameters) {
  const std::filesystem::path folder = std::filesystem::path(configFile).parent_path();
  for (const std::string& name : configuration.paramNames()) {
    const std::string value = configuration.paramText(name).value_or("");
    if (!value.empty() && std::filesystem::path(value).is_relative() && parameters.isPath(name, configuration))
      configuration.setParamText(name, (folder / value).lexically_normal().string(), configuration.paramType(name));
  }
}

/// Refuses a value in `block` that a registered parameter cannot convert ("1.5" for a whole
/// number in a vector): configure() alone would keep the old value without a word.
void requireConvertible(Algorithm& algorithm, const Properties& block, const std::string& id,
                        const std::string& source) {
  for (ParameterBase* parameter : algorithm.parameters())
    if (block.hasParam(parameter->name()) && !parameter->readFrom(block))
      throw std::runtime_error(fmt::format("invalid value '{}' for parameter '{}' of {}{}",
                                           *block.paramText(parameter->name()), parameter->name(), id, source));
}

void configureFromRequest(Algorithm& algorithm, const RunRequest& request) {
  const AlgorithmParameters parameters(algorithm, request.algorithmId);
  std::unique_ptr<Properties> configuration;
  if (!request.configFile.empty()) {
    configuration = PropertiesXml::loadFile(request.configFile);
    parameters.checkKeys(*configuration, request.configFile);
    parameters.checkValues(*configuration, " in '" + request.configFile + "'");
    parameters.storeChoicesByNumber(*configuration);
    resolvePathsFromConfigFolder(*configuration, request.configFile, parameters);
    requireConvertible(algorithm, *configuration, request.algorithmId, " in '" + request.configFile + "'");
  }
  if (!request.settings.empty()) {
    const Properties block = parameters.settingsBlock(request.settings);
    requireConvertible(algorithm, block, request.algorithmId, "");
    if (!configuration) {
      configuration = std::make_unique<Properties>(block);
    } else {
      // Each --set replaces its key in the file's block, which is then read once: read on its
      // own, a block of the --set keys alone would reset the settings blocks the file gave
      // (a block describes its whole sub-object, so one that is absent goes back to defaults).
      for (const std::string& name : block.paramNames())
        configuration->setParamText(name, *block.paramText(name), block.paramType(name));
    }
  }
  if (!configuration)
    return;
  try {
    algorithm.configure(configuration.get());
  } catch (const std::runtime_error& e) {
    // A value the algorithm refuses as it reads its settings (a landmark that is not finite):
    // the file it came from is named with it.
    if (request.configFile.empty())
      throw;
    throw std::runtime_error(fmt::format("{} refuses its settings in '{}'{}: {}", request.algorithmId,
                                         request.configFile, request.settings.empty() ? "" : " and --set", e.what()));
  }
}

/// Seeds an algorithm that draws random numbers. One that draws none, or whose settings fix
/// its draws, has no use for a seed: it runs as it would without, and a note says so (a
/// script may pass --seed to every run).
void applySeed(Algorithm& algorithm, const std::optional<uint64_t>& seed, const std::string& id) {
  if (!seed)
    return;
  if (algorithm.drawsRandomNumbers())
    algorithm.setRandomSeed(seed);
  else
    Log::info("velkaron", id + " draws no random numbers that a seed governs: --seed is ignored");
}

void compute(Algorithm& algorithm, const std::string& id, Progress& progress) {
  algorithm.setProgress(&progress);
  try {
    algorithm.compute();
  } catch (const std::exception& error) {
    throw std::runtime_error(id + " failed: " + error.what());
  } catch (...) {
    throw std::runtime_error(id + " failed: unknown exception");
  }
  algorithm.setProgress(nullptr);
  if (const int status = algorithm.status(); status != Algorithm::Success)
    throw std::runtime_error(id + " failed with status " + Algorithm::statusText(status));
}

/// A run whose algorithm logged an error did not do all it was asked, whatever its status.
void requireNoLoggedError(const RunLog& log, const std::string& id, const std::string& after) {
  if (log.errors() == 0)
    return;
  throw std::runtime_error(fmt::format("{} logged {} error{} ({}){}", id, log.errors(), log.errors() == 1 ? "" : "s",
                                       log.firstError(), after));
}

/// Saves the inputs as the algorithm left them, unless the file would be the same as before.
/// Returns the line that says what was written, printed once the run's files are in place.
std::string saveInPlace(const DataList& inputs, const OwningDataList& handedOut, const SavedForm& before,
                        const RunRequest& request, const RunLog& log, Progress& progress) {
  const std::string& id = request.algorithmId;
  const SavedForm after(inputs, request.output);
  const bool inputsUnchanged = after.sameFileAs(before);
  if (handedOut.empty() && inputsUnchanged) {
    const std::string nothing = "; nothing was written to '" + request.output + "'";
    requireNoLoggedError(log, id, " and changed nothing" + nothing);
    if (!after.sameMasksAs(before))
      throw std::runtime_error(id + " changed only frame masks, which files do not store" + nothing);
    throw std::runtime_error(id + " changed nothing that '" + request.output + "' would hold" + nothing);
  }
  // The inputs as the algorithm left them, then what it handed out: nothing it made is dropped.
  DataList items = inputs;
  for (Data* item : handedOut.asDataList())
    items.add(item);
  saveDataFile(items, request.output, &progress);
  if (handedOut.empty())
    return fmt::format("{}: {} item{} written (the inputs, changed in place)", request.output, inputs.size(),
                       inputs.size() == 1 ? "" : "s");
  return fmt::format("{}: {} item{} written (the inputs, {}, and {} it handed out)", request.output, items.size(),
                     items.size() == 1 ? "" : "s",
                     inputsUnchanged ? "unchanged: the algorithm changed nothing in them" : "as the algorithm left them",
                     handedOut.size());
}

bool outputIsAnInput(const RunRequest& request) {
  return std::any_of(request.inputs.begin(), request.inputs.end(),
                     [&](const std::string& input) { return OutputGate::sameFile(input, request.output); });
}

/// Lists the run's inputs and its -o at the gate (a MetaImage header's data files too) and
/// checks them before anything is loaded. An -o that names an input without --in-place is
/// refused once the algorithm is configured, with the way out that fits it (outputOntoInputHint):
/// the refusal is returned for then.
std::optional<std::string> listInputsAndOutput(OutputGate& gate, const RunRequest& request) {
  for (size_t i = 0; i < request.inputs.size(); ++i) {
    const std::vector<std::string> files = filesRead(request.inputs[i]);
    for (size_t k = 0; k < files.size(); ++k)
      gate.addInput(files[k], k == 0 ? fmt::format("input {} of this run", i + 1)
                                     : fmt::format("the data file of input {} '{}'", i + 1, request.inputs[i]));
  }
  if (request.output.empty())
    return std::nullopt;
  checkOutputFormat(request.output);
  // --in-place -o INPUT is the documented save of the main data onto its own file.
  for (OutputGate::Target& target : filesWritten(request.output, "-o"))
    gate.addOutput(std::move(target), request.inPlace);
  try {
    gate.check();
  } catch (const std::runtime_error& refused) {
    if (request.inPlace || !outputIsAnInput(request))
      throw;
    return std::string(refused.what());
  }
  return std::nullopt;
}

/// Lists what the configured algorithm reads and writes itself (a reader's location, a result
/// table, an export) and checks every target again, before the algorithm runs.
void listAlgorithmFiles(OutputGate& gate, const Algorithm& algorithm) {
  if (const auto* io = dynamic_cast<const IoAlgorithm*>(&algorithm);
      io && io->ioMode() == IoAlgorithm::IoMode::Read && !io->location().empty())
    gate.addInput(io->location(), "the file this run reads (the setting location)");
  for (OutputGate::Target& target : algorithm.filesToWrite())
    gate.addOutput(std::move(target));
  gate.check();
}

/// Where an algorithm hands out no data and changes none of its inputs, why an -o is of no use
/// to it: it writes its own files, or nothing a file keeps.
std::string noOutputHint(const Algorithm& algorithm) {
  const std::vector<OutputGate::Target> ownFiles = algorithm.filesToWrite();
  if (!ownFiles.empty())
    return fmt::format(" (it writes '{}' itself: run it without -o)", ownFiles.front().path);
  return " (it changes none of its inputs either: run it without -o)";
}

/// The way out of an -o that names an input, as the configured algorithm allows it: the save in
/// place for one that changes its inputs, else a new file, else no -o at all.
std::string outputOntoInputHint(const Algorithm& algorithm, const RunRequest& request) {
  const std::string& id = request.algorithmId;
  if (const std::string changed = algorithm.inputsChanged(); !changed.empty())
    return fmt::format("; {} changes {}: --in-place saves the inputs as it leaves them, onto '{}' too", id, changed,
                       request.output);
  if (algorithm.handsOutData())
    return fmt::format("; {} changes none of its inputs: give -o a new file, such as '{}'", id,
                       CommandHint::newFileBeside(request.output));
  return fmt::format("; {} changes none of its inputs and hands out no data: run it without -o", id);
}

/// Refuses, before the algorithm runs, an -o that names an input: without --in-place as the
/// gate refused it, and with --in-place where the algorithm changes none of its inputs (the
/// file would be replaced by the unchanged inputs and what it hands out, no longer what it was).
void refuseOutputOntoInput(const Algorithm& algorithm, const RunRequest& request,
                           const std::optional<std::string>& refused) {
  if (refused)
    throw std::runtime_error(*refused + outputOntoInputHint(algorithm, request));
  if (!request.inPlace || algorithm.changesInputs() || !outputIsAnInput(request))
    return;
  throw UsageError{fmt::format("'--in-place -o {}' would replace that input with the inputs as they were and what "
                               "the run hands out{}; nothing was run",
                               request.output, outputOntoInputHint(algorithm, request))};
}

/// Refuses, before the algorithm runs, a missing -o that would lose what the algorithm computes:
/// the data it hands out, or the changes it makes to its inputs, which only --in-place -o FILE
/// keeps.
void requireOutputForWhatItComputes(const Algorithm& algorithm, const std::string& handedOut, const RunRequest& request,
                                    bool exporter) {
  const std::string& id = request.algorithmId;
  const std::string changed = algorithm.inputsChanged();
  if (!changed.empty()) {
    const std::string alsoHandedOut = handedOut.empty() ? "" : " and hands out " + handedOut;
    throw UsageError{fmt::format("'run' needs an output file (-o FILE): {} changes {}{}, which a run without -o "
                                 "would not keep; --in-place -o FILE saves the inputs as it leaves them{}; nothing "
                                 "was run",
                                 id, changed, alsoHandedOut, handedOut.empty() ? "" : ", with what it hands out")};
  }
  if (!handedOut.empty() && !exporter)
    throw UsageError{fmt::format("'run' needs an output file (-o FILE): {} hands out {}, which a run without -o "
                                 "would not keep; nothing was run",
                                 id, handedOut)};
}

/// Refuses, before the algorithm runs, an -o without --in-place for an algorithm that changes
/// its inputs: the file would receive what it hands out, or nothing, and the change would be
/// computed and dropped. Only --in-place -o FILE keeps it.
void requireInPlaceForWhatItChanges(const Algorithm& algorithm, const std::string& handedOut,
                                    const RunRequest& request) {
  const std::string changed = algorithm.inputsChanged();
  if (changed.empty() || request.inPlace)
    return;
  const std::string& id = request.algorithmId;
  if (handedOut.empty())
    throw UsageError{fmt::format("{} hands out no data, so '{}' would hold nothing; nothing was run (it changes {} "
                                 "instead, which --in-place -o {} saves)",
                                 id, request.output, changed, request.output)};
  throw UsageError{fmt::format("'-o {}' alone would keep only what {} hands out ({}) and drop what it changes ({}); "
                               "--in-place -o {} saves the inputs as it leaves them, with what it hands out; nothing "
                               "was run",
                               request.output, id, handedOut, changed, request.output)};
}

/// Refuses, before the algorithm runs, an -o that would hold nothing or drop what the algorithm
/// changes, and a missing -o that would lose what it computes, as the configured algorithm
/// declares it. A reader that declares nothing is left to the check after it ran, which names
/// what it read.
void requireOutputAsDeclared(const Algorithm& algorithm, const std::string& handedOut, const RunRequest& request,
                             bool reader, bool exporter) {
  if (request.output.empty()) {
    requireOutputForWhatItComputes(algorithm, handedOut, request, exporter);
    return;
  }
  requireInPlaceForWhatItChanges(algorithm, handedOut, request);
  if (handedOut.empty() && !request.inPlace && !reader)
    throw std::runtime_error(fmt::format("{} hands out no data, so '{}' would hold nothing; nothing was run{}",
                                         request.algorithmId, request.output, noOutputHint(algorithm)));
}

/// Refuses, before the algorithm runs, an -o whose file type cannot hold what the run will save
/// there: the kinds of what the algorithm declares it hands out, after the inputs with
/// --in-place ("no DICOM writer takes a volume"). Where it hands out data without declaring
/// their kinds (a reader, many algorithms), only the save after the run can tell.
void requireOutputTakesDeclaredKinds(const Algorithm& algorithm, const DataList& inputs, const RunRequest& request) {
  const std::vector<DataKind> declared = algorithm.kindsHandedOut();
  const bool known = !declared.empty() || (request.inPlace && !algorithm.handsOutData());
  if (request.output.empty() || !known)
    return;
  std::vector<DataKind> kinds;
  if (request.inPlace)
    for (const Data* item : inputs)
      kinds.push_back(item->kind());
  kinds.insert(kinds.end(), declared.begin(), declared.end());
  try {
    checkOutputKinds(request.output, kinds);
  } catch (const std::runtime_error& refused) {
    const std::string what = algorithm.handsOutData()
                               ? fmt::format("{} hands out {}", request.algorithmId, algorithm.dataHandedOut())
                               : fmt::format("{} hands out no data", request.algorithmId);
    throw std::runtime_error(fmt::format("{}; {}; nothing was run", refused.what(), what));
  }
}

/// Ends, before any work, the run of an algorithm that as configured would do nothing a run
/// keeps (a registration without a pass), saying `why`: without -o it has done what was asked;
/// an -o would hold nothing, so it is refused.
int endRunWithNothingToDo(const std::string& why, const RunRequest& request, const RunLog& log) {
  const std::string& id = request.algorithmId;
  if (!request.output.empty())
    throw std::runtime_error(fmt::format("{} has nothing to do as it is configured: {}; nothing was run, and nothing "
                                         "was written to '{}'",
                                         id, why, request.output));
  requireNoLoggedError(log, id, "; nothing was run");
  std::printf("%s: nothing to do as it is configured: %s; nothing was run\n", id.c_str(), why.c_str());
  return 0;
}

/// An algorithm that declared before the run that it hands out nothing, and then handed out
/// data, is at fault: the run fails, writing nothing, rather than drop or save data it did not
/// announce.
void requireDeclaredOutput(const OwningDataList& output, const std::string& declared, const std::string& id) {
  if (output.empty() || !declared.empty())
    return;
  throw std::runtime_error(fmt::format("{} handed out {} item{} though it declared before the run that it hands out "
                                       "no data: a fault in {}; nothing was written",
                                       id, output.size(), output.size() == 1 ? "" : "s", id));
}

/// Refuses, before the algorithm runs, an --in-place -o whose file type cannot hold the inputs
/// ("a MetaImage file holds one image; the image set holds 20 frames"): the run would save them
/// there.
void requireOutputHoldsInputs(const DataList& inputs, const RunRequest& request) {
  try {
    checkOutputData(request.output, inputs);
  } catch (const std::runtime_error& refused) {
    throw std::runtime_error(fmt::format("{}; --in-place saves the inputs there as the algorithm leaves them; nothing "
                                         "was run",
                                         refused.what()));
  }
}

/// --fail-implausible: a registration whose result lay beyond the plausibility bound fails the
/// run before anything is written, so that an input named as output keeps what it held.
void refuseImplausibleRegistration(const Algorithm& algorithm, const std::string& id) {
  const auto* registration = dynamic_cast<const ReportsRegistration*>(&algorithm);
  const RegistrationReport::Result* result = registration ? registration->lastRegistration() : nullptr;
  if (!result || result->plausible)
    return;
  throw std::runtime_error(
      fmt::format("{} {} (--fail-implausible); nothing was written", id, result->beyondBound));
}

}  // namespace

int runCommand(const Arguments& arguments) {
  const RunRequest request = parseRunArguments(arguments);
  const std::string& id = request.algorithmId;
  if (request.help && id.empty())
    return CommandLineHelp::printUsage(helpText());
  // Every file the run writes passes the gate: checked before any work, and replaced only
  // when the whole run succeeded (a run that fails writes nothing: no output, no table).
  OutputGate gate;
  std::optional<std::string> outputOntoInput;
  if (!request.help)
    outputOntoInput = listInputsAndOutput(gate, request);

  FactoryRegistry& registry = FactoryRegistry::instance();
  const AlgorithmFactory::Descriptor* descriptor = registry.algorithmDescriptor(id);
  if (!descriptor)
    throw std::runtime_error(unknownAlgorithmMessage(id));

  TerminalProgress progress(stderr);
  const LoadedInputs loaded = loadInputs(request.inputs, &progress);
  applyModalities(request.modalities, request.inputs, loaded);
  const DataList& inputs = loaded.items;
  if (request.help)
    return CommandLineHelp::printUsage(algorithmHelp(id, inputs));
  if (!descriptor->isCompatible(inputs))
    throw std::runtime_error(id + " does not accept the given inputs (" + inputSummary(request, inputs) + "); " +
                             acceptedInputs(id) + modalityHint(*descriptor, inputs));

  std::unique_ptr<Algorithm> algorithm = registry.instantiateAlgorithm(id, inputs);
  if (!algorithm)
    throw std::runtime_error("could not create " + id + " on the given inputs");
  const auto* io = dynamic_cast<const IoAlgorithm*>(algorithm.get());
  const bool exporter = io && io->ioMode() == IoAlgorithm::IoMode::Write;
  // Some algorithms change their inputs as they are configured, so the inputs are taken as
  // they were before, and the log is watched from then on.
  std::optional<SavedForm> before;
  if (request.inPlace) {
    requireOutputHoldsInputs(inputs, request);
    before.emplace(inputs, request.output);
  }
  const RunLog log(request.quiet);
  configureFromRequest(*algorithm, request);
  applySeed(*algorithm, request.seed, id);
  // A reader of files needs one; a reader that makes its data (a generator) needs none.
  if (io && !exporter && io->location().empty() && !io->supportedFileExtensions().empty())
    throw std::runtime_error(id + " needs a location to read from: --set location=PATH");
  refuseOutputOntoInput(*algorithm, request, outputOntoInput);
  listAlgorithmFiles(gate, *algorithm);
  if (const std::string why = algorithm->nothingToDo(); !why.empty())
    return endRunWithNothingToDo(why, request, log);
  // What the algorithm hands out and changes, as its settings make it: -o is checked against it
  // now, and what it hands out against it after the run.
  const std::string declared = algorithm->dataHandedOut();
  requireOutputAsDeclared(*algorithm, declared, request, io && !exporter, exporter);
  requireOutputTakesDeclaredKinds(*algorithm, inputs, request);
  // A registration the run will fail writes no file of its own (a result table) either.
  if (auto* registration = dynamic_cast<ReportsRegistration*>(algorithm.get()))
    registration->setFailsImplausible(request.failImplausible);
  gate.open();
  compute(*algorithm, id, progress);
  if (request.failImplausible)
    refuseImplausibleRegistration(*algorithm, id);

  const OwningDataList output = algorithm->takeOutput();
  requireDeclaredOutput(output, declared, id);
  SharedImageSet::completeSelections(output.asDataList());
  const std::string nothingWritten = "; nothing was written";
  if (exporter && request.output.empty()) {
    requireNoLoggedError(log, id, nothingWritten);
    gate.commit();
    std::printf("%s: written to '%s'\n", id.c_str(), io->location().c_str());
    return 0;
  }
  if (io && !exporter && output.empty()) {
    requireNoLoggedError(log, id, " and read nothing");
    if (io->location().empty())
      throw std::runtime_error(id + " produced no output; nothing was written");
    throw std::runtime_error(fmt::format("{} read nothing it hands out from '{}'; nothing was written", id,
                                         io->location()));
  }
  if (request.output.empty()) {
    requireNoLoggedError(log, id, nothingWritten);
    gate.commit();
    std::printf("%s: done (it hands out no data)\n", id.c_str());
    return 0;
  }
  std::string written;
  if (request.inPlace) {
    written = saveInPlace(inputs, output, *before, request, log, progress);
  } else {
    if (output.empty()) {
      // It declared data and made none (a detection that found nothing, a read of nothing).
      requireNoLoggedError(log, id, " and produced no output; nothing was written to '" + request.output + "'");
      throw std::runtime_error(id + " produced no output; nothing was written to '" + request.output + "'");
    }
    saveDataFile(output.asDataList(), request.output, &progress);
    written = fmt::format("{}: {} item{} written", request.output, output.size(), output.size() == 1 ? "" : "s");
  }
  // The run's files are replaced only now: one whose algorithm logged an error keeps them all.
  requireNoLoggedError(log, id, fmt::format("; nothing was written, so '{}' keeps what it held", request.output));
  gate.commit();
  std::printf("%s\n", written.c_str());
  return 0;
}

}  // namespace Velkaron::App
