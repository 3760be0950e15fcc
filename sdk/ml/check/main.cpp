// velkaron-model-check: loads a TorchScript model file in a process of its own, so that what
// libtorch's parser or unpickler does with a hostile file (a stack overflow, gigabytes, a hang)
// ends this process, not the program that asked (ML::ModelCheck, which starts it for every
// model file the plug-in does not ship).
//
//   velkaron-model-check [--memory-limit BYTES] [--time-limit SECONDS] MODEL
//
// The limits default to those ML::ModelCheck sets, so that a check by hand answers as the
// program's does. Before it reads MODEL it turns core dumps off and limits its CPU time
// (RLIMIT_CPU: SECONDS, when it is reached the answer says so; a hard limit a second later);
// it scans the file as the program does (ML::TorchScriptArchive), loads the torch engine, limits
// its data memory (RLIMIT_DATA: BYTES, by default ML::ModelCheck::memoryLimit of the file) and
// loads the model on a thread of ML::ModelCheck::stackBytes. A limit the process inherited lower,
// soft or hard (a shell's "ulimit -t 30" or "ulimit -S -t 1"), is taken in place of its own, and
// so is an inherited limit of its address space (RLIMIT_AS, "ulimit -v"); every limit it runs
// into is answered with its figure, and one that leaves no room at all (a hard CPU limit of a
// second, with no second between the answer and the kill) is answered at once.
//
// Once it holds the file's bytes and before libtorch loads them it prints "loading DIGEST",
// DIGEST being their BLAKE2b-256 digest; then its answer: "usable DIGEST" (exit 0), "unusable
// DIGEST REASON" for bytes the scan or libtorch refused, or "unusable REASON" for what went
// wrong before or does not concern the bytes (the file unreadable, the limits, the torch engine,
// no thread to load on, the CPU time) (exit 1). A crash or the hard limit ends it as the system
// ends a process (a signal); wrong arguments give exit 2, --help or -h anywhere the usage.
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/core/NearestName.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/ModelCheck.h"
#include "sdk/ml/ModelFile.h"
#include "sdk/ml/TorchScriptArchive.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velkaron;

namespace {

struct Arguments {
  std::optional<uint64_t> memoryBytes;
  std::optional<uint64_t> seconds;
  std::string model;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  const std::vector<std::string> options = {"--memory-limit", "--time-limit"};
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      const bool isOption = std::find(options.begin(), options.end(), argument) != options.end();
      if (isOption && i + 1 < argc)
        (argument == "--memory-limit" ? arguments.memoryBytes : arguments.seconds) =
          CommandLineNumber::wholeNumber(argument, argv[++i], argument == "--time-limit" ? 1 : 0, UINT64_MAX);
      else if (arguments.model.empty() && !argument.starts_with("--"))
        arguments.model = argument;
      else {
        if (argument.starts_with("--") && !isOption)
          std::cerr << "velkaron-model-check: unknown option " << argument
                    << NearestName::didYouMean(argument, options) << "\n";
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (arguments.model.empty())
    return std::nullopt;
  return arguments;
}

rlimit inherited(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0)
    throw std::runtime_error(std::string("the limits cannot be read (") + std::strerror(errno) + ")");
  return limit;
}

/// `own`, or the lower limit `resource` the process inherited: a soft limit is a limit as much as
/// a hard one (a shell's "ulimit -S -t 1", a batch system's).
rlim_t lowerOf(rlim_t own, int resource) {
  const rlimit limit = inherited(resource);
  return std::min({own, limit.rlim_cur, limit.rlim_max});
}

/// Sets the limit `resource` to `bound`; returns its soft limit.
rlim_t apply(int resource, const rlimit& bound) {
  if (::setrlimit(resource, &bound) != 0)
    throw std::runtime_error(std::string("the limits cannot be set (") + std::strerror(errno) + ")");
  return bound.rlim_cur;
}

/// The answer to give when the CPU time runs out, written by the signal handler (which may
/// only write what is ready).
std::string cpuTimeAnswer;

extern "C" void answerCpuTimeReached(int) {
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, cpuTimeAnswer.data(), cpuTimeAnswer.size());
  ::_exit(1);
}

/// The CPU time the check takes: `seconds`, or less where the process inherited less, and a
/// hard limit a second above it within the inherited hard limit, for the answer the soft limit
/// sends. A hard limit inherited below two seconds leaves no second for that answer (a process may
/// lower its hard limits, never raise them): that is the answer, at once.
rlimit cpuTime(rlim_t seconds) {
  const rlimit given = inherited(RLIMIT_CPU);
  if (given.rlim_max < 2 || given.rlim_cur < 1)
    throw std::runtime_error("the CPU time limit of " + std::to_string(std::min(given.rlim_cur, given.rlim_max)) +
                             " s leaves no time to load it");
  const rlim_t soft = std::min({seconds, given.rlim_cur, given.rlim_max - 1});
  return {soft, std::min(soft == RLIM_INFINITY ? RLIM_INFINITY : soft + 1, given.rlim_max)};
}

/// No core files (a crash here is the expected end of a hostile file), and CPU time: the soft
/// limit sends SIGXCPU, answered with the reason; the hard limit a second later kills the
/// process should the answer not come.
void limitCoreAndCpuTime(const Arguments& arguments) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  apply(RLIMIT_CORE, {0, 0});
  const rlimit cpu = cpuTime(arguments.seconds.value_or(ML::ModelCheck::timeLimit.count()));
  cpuTimeAnswer = std::string(ML::ModelCheck::unusableAnswer) + "loading it took more than " +
                  std::to_string(cpu.rlim_cur) + " s of CPU time\n";
  struct sigaction action {};
  action.sa_handler = &answerCpuTimeReached;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXCPU, &action, nullptr);
  apply(RLIMIT_CPU, cpu);
}

/// A limit of the process's memory, as the answers name it: its data (RLIMIT_DATA, which the
/// check sets) or its address space (RLIMIT_AS, which only a caller sets: libtorch's threads
/// reserve more address space than they use).
struct MemoryLimit {
  rlim_t bytes = RLIM_INFINITY;
  const char* bounds = "";       ///< what it bounds, in the answers' words
  const char* statusField = "";  ///< the line of /proc/self/status that counts against it

  /// What is left below the limit now.
  int64_t room() const {
    if (bytes == RLIM_INFINITY)
      return INT64_MAX;
    std::ifstream status("/proc/self/status");
    std::string line;
    uint64_t used = 0;
    while (std::getline(status, line))
      if (line.starts_with(statusField))
        used = std::strtoull(line.c_str() + std::strlen(statusField), nullptr, 10) << 10;  // in kB
    return static_cast<int64_t>(bytes) - static_cast<int64_t>(used);
  }
  std::string figure() const {
    return "the " + std::to_string(bytes >> 20) + " MiB of " + bounds + " the check allows";
  }
};

MemoryLimit dataLimit(rlim_t bytes) { return {bytes, "memory", "VmData:"}; }

MemoryLimit addressSpaceLimit() { return {lowerOf(RLIM_INFINITY, RLIMIT_AS), "address space", "VmSize:"}; }

/// Of the limits given, the one with the least room left now: the one an allocation runs into
/// first, which the answers name.
MemoryLimit tightest(const MemoryLimit& first, const MemoryLimit& second) {
  return first.room() <= second.room() ? first : second;
}

/// Loads the torch engine, and with it libtorch, before the model and before the check limits
/// its memory: an engine that cannot be loaded is no fault of the file. Under a memory limit the
/// process inherited the answer names the limit, which is then the likely reason.
void loadEngine() {
  const MemoryLimit limit = tightest(dataLimit(lowerOf(RLIM_INFINITY, RLIMIT_DATA)), addressSpaceLimit());
  try {
    ML::Engine::loadTorch();
  } catch (const std::exception& e) {
    if (limit.bytes == RLIM_INFINITY)
      throw;
    throw std::runtime_error(std::string(e.what()) + " (" + limit.figure() + ")");
  }
}

/// Limits the data memory to `bytes`, or less where the process inherited less; returns the
/// limit loading the model runs into first, which may be an inherited one of the address space.
/// One that the engine already fills leaves no room to load the model: that is the answer.
MemoryLimit limitMemory(uint64_t bytes) {
  const rlim_t data = lowerOf(bytes, RLIMIT_DATA);
  apply(RLIMIT_DATA, {data, data});
  const MemoryLimit limit = tightest(dataLimit(data), addressSpaceLimit());
  if (limit.room() <= 0)
    throw std::runtime_error(limit.figure() + " leave no room to load it");
  return limit;
}

/// What loading the model left: nothing, or why it failed.
struct Load {
  const ByteBuffer* bytes = nullptr;
  MemoryLimit memory;
  bool started = false;  ///< false: no thread to load it on (failure says why)
  std::string failure;
};

std::string memoryRefusal(const MemoryLimit& memory) { return "loading it needs more than " + memory.figure(); }

void* loadModel(void* context) {
  Load& load = *static_cast<Load*>(context);
  try {
    ML::Engine::create("torch", *load.bytes);
  } catch (const std::bad_alloc&) {
    load.failure = memoryRefusal(load.memory);
  } catch (const std::exception& e) {
    // libtorch's allocator reports a refused allocation in its own words, with the system's.
    // An error without words still refuses the file.
    const std::string what = e.what();
    load.failure = what.find(std::strerror(ENOMEM)) != std::string::npos ? memoryRefusal(load.memory)
                   : what.empty()                                        ? "libtorch cannot load it"
                                                                         : what;
  }
  return nullptr;
}

/// Loads the model on a thread of ModelCheck::stackBytes: a model that loads there loads on
/// any thread of the program.
Load loadOnSmallStack(const ByteBuffer& bytes, const MemoryLimit& memory) {
  Load load{&bytes, memory, false, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, ML::ModelCheck::stackBytes);
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, &loadModel, &load);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    load.failure = std::string("no thread to load it on (") + std::strerror(error) + ")";
    return load;
  }
  ::pthread_join(thread, nullptr);
  load.started = true;
  return load;
}

std::string check(const Arguments& arguments) {
  limitCoreAndCpuTime(arguments);
  ByteBuffer bytes;
  try {
    bytes = ML::ModelFile::read(arguments.model);
  } catch (const std::exception& e) {
    return std::string(ML::ModelCheck::unusableAnswer) + "the model file " + arguments.model + ": " + e.what();
  }
  // From here on the answers concern these bytes, and say so.
  const std::string digest = ML::ModelCheck::digest(bytes);
  const std::string refusal = std::string(ML::ModelCheck::unusableAnswer) + digest + " ";
  uint64_t inflatedBytes = 0;
  try {
    inflatedBytes = ML::TorchScriptArchive::check(bytes.view());
  } catch (const std::exception& e) {
    return refusal + e.what();
  }
  // A crash while libtorch loads them ends this process without an answer: this line says
  // which bytes it had.
  std::cout << ML::ModelCheck::loadingAnnouncement << digest << std::endl;
  loadEngine();
  const MemoryLimit memory =
    limitMemory(arguments.memoryBytes.value_or(ML::ModelCheck::memoryLimit(bytes.size(), inflatedBytes)));
  const Load load = loadOnSmallStack(bytes, memory);
  if (!load.started)
    return std::string(ML::ModelCheck::unusableAnswer) + load.failure;
  if (!load.failure.empty())
    return refusal + load.failure.substr(0, load.failure.find('\n'));
  return std::string(ML::ModelCheck::usableAnswer) + digest;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* usage = "usage: velkaron-model-check [--memory-limit BYTES] [--time-limit SECONDS] MODEL\n";
  if (CommandLineHelp::asked(argc, argv))
    return CommandLineHelp::printUsage(usage);
  const std::optional<Arguments> arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << usage;
    return 2;
  }
  try {
    const std::string answer = check(*arguments);
    std::cout << answer << std::endl;
    return ProgramOutput::exitCode(answer.starts_with(ML::ModelCheck::usableAnswer) ? 0 : 1);
  } catch (const std::exception& e) {
    std::cout << ML::ModelCheck::unusableAnswer << e.what() << std::endl;
    return 1;
  }
}
