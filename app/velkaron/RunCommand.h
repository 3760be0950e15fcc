#pragma once

#include "app/velkaron/Commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron::App {

/// What `velkaron run` was asked to do.
struct RunRequest {
  std::string algorithmId;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, std::string>> settings;  ///< --set key=value, in order
  std::string configFile;                                      ///< --config, empty when not given
  std::string output;
  bool inPlace = false;  ///< --in-place: the output file receives the inputs as the algorithm left them
  bool quiet = false;    ///< --quiet: the algorithm's notes stay off the terminal
  bool help = false;     ///< --help: describe the algorithm instead of running it
  /// --modality [FILE=]NAME: the modality of the volumes of FILE, or (without FILE) of every
  /// input volume whose file states none; in order.
  std::vector<std::pair<std::string, std::string>> modalities;
  /// --fail-implausible: a registration that moved the data beyond the plausibility bound
  /// fails the run before anything is written (ReportsRegistration).
  bool failImplausible = false;
  /// --seed N: the seed of the random numbers the algorithm draws (Algorithm::setRandomSeed);
  /// without it each algorithm draws as it documents.
  std::optional<uint64_t> seed;
};

/// Reads `ID [INPUT...] [--set key=value ...] [--config FILE] [--modality [FILE=]NAME ...] [--in-place]
/// [--quiet] [--fail-implausible] [--seed N] [--help] [-o OUTPUT]`
/// (options may come anywhere after the id). Throws UsageError for a command line that cannot be run.
RunRequest parseRunArguments(const Arguments& arguments);

/// `velkaron run`: loads the inputs, creates the algorithm through its factory (so it gets
/// its factory information and, for an IO algorithm, its defaults from the global settings),
/// applies the --config file and then each --set (values checked against what the algorithm
/// declares), seeds it with --seed when it draws random numbers (an algorithm that draws none
/// runs as it would without, and a note says so), computes with progress and the algorithm's notes on the terminal, and saves what
/// the algorithm hands out. With --in-place (for algorithms that change their inputs and hand
/// out nothing) it saves the inputs as the algorithm left them instead; an algorithm that hands
/// something out then is an error, since that would be lost, and so is a run after which the
/// saved inputs would be the same as before. An algorithm that changes its inputs runs only
/// with --in-place -o FILE: without -o, or with -o alone, the change would be dropped, so the
/// run is refused before the work; so is an -o whose file type cannot hold the kinds the
/// algorithm declares it hands out (Algorithm::kindsHandedOut). An algorithm with nothing to do
/// as configured (Algorithm::nothingToDo) is told so and runs nothing. Every file the run writes passes an OutputGate:
/// -o, the algorithm's own files (Algorithm::filesToWrite) and the inputs are checked before any
/// work, and the files replace earlier ones only when the run succeeded: a run that fails (also
/// one whose algorithm logged an error) writes nothing. Every failure (unknown id, refused inputs, unknown parameter or
/// value, a non-zero status, a logged error, no output) throws std::runtime_error with one line.
/// With --help it prints algorithmHelp instead.
int runCommand(const Arguments& arguments);

}  // namespace Velkaron::App
