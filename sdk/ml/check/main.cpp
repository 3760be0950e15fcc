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
// it scans the file as the program does (ML::TorchScriptArchive), limits its data memory
// (RLIMIT_DATA: BYTES, by default ML::ModelCheck::memoryLimit of the file) and loads the model
// on a thread of ML::ModelCheck::stackBytes. A limit the process inherited lower (a shell's
// "ulimit -t 30") is taken in place of its own.
//
// Once it holds the file's bytes and before libtorch loads them it prints "loading DIGEST",
// DIGEST being their BLAKE2b-256 digest; then its answer: "usable DIGEST" (exit 0), "unusable
// DIGEST REASON" for bytes the scan or libtorch refused, or "unusable REASON" for what went
// wrong before (the file unreadable, the limits, no thread to load on, the CPU time) (exit 1).
// A crash or the hard limit ends it as the system ends a process (a signal); wrong arguments
// give exit 2.
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CommandLineNumber.h"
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
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

using namespace Velkaron;

namespace {

struct Arguments {
  std::optional<uint64_t> memoryBytes;
  std::optional<uint64_t> seconds;
  std::string model;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if ((argument == "--memory-limit" || argument == "--time-limit") && i + 1 < argc)
        (argument == "--memory-limit" ? arguments.memoryBytes : arguments.seconds) =
          CommandLineNumber::wholeNumber(argument, argv[++i], argument == "--time-limit" ? 1 : 0, UINT64_MAX);
      else if (arguments.model.empty() && !argument.starts_with("--"))
        arguments.model = argument;
      else
        return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (arguments.model.empty())
    return std::nullopt;
  return arguments;
}

/// The limit `resource` at `soft`, with a hard limit `margin` above it, each lowered to the hard
/// limit the process inherited: a process may lower its hard limits, never raise them, and a
/// shell's "ulimit -t 30" or a batch system sets them. The margin is kept below such a limit too.
rlimit within(int resource, rlim_t soft, rlim_t margin) {
  rlimit inherited{};
  if (::getrlimit(resource, &inherited) != 0)
    throw std::runtime_error(std::string("the limits cannot be read (") + std::strerror(errno) + ")");
  const rlim_t hard = std::min(soft > RLIM_INFINITY - margin ? RLIM_INFINITY : soft + margin, inherited.rlim_max);
  return {hard > margin ? std::min(soft, hard - margin) : hard, hard};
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

/// No core files (a crash here is the expected end of a hostile file), and CPU time: the soft
/// limit sends SIGXCPU, answered with the reason; the hard limit a second later kills the
/// process should the answer not come.
void limitCoreAndCpuTime(const Arguments& arguments) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  apply(RLIMIT_CORE, {0, 0});
  const rlimit cpu = within(RLIMIT_CPU, arguments.seconds.value_or(ML::ModelCheck::timeLimit.count()), 1);
  cpuTimeAnswer = std::string(ML::ModelCheck::unusableAnswer) + "loading it took more than " +
                  std::to_string(cpu.rlim_cur) + " s of CPU time\n";
  struct sigaction action {};
  action.sa_handler = &answerCpuTimeReached;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXCPU, &action, nullptr);
  apply(RLIMIT_CPU, cpu);
}

/// What loading the model left: nothing, or why it failed.
struct Load {
  const ByteBuffer* bytes = nullptr;
  uint64_t memoryBytes = 0;
  bool started = false;  ///< false: no thread to load it on (failure says why)
  std::string failure;
};

std::string memoryRefusal(uint64_t memoryBytes) {
  return "loading it needs more than the " + std::to_string(memoryBytes >> 20) + " MiB of memory the check allows";
}

void* loadModel(void* context) {
  Load& load = *static_cast<Load*>(context);
  try {
    ML::Engine::create("torch", *load.bytes);
  } catch (const std::bad_alloc&) {
    load.failure = memoryRefusal(load.memoryBytes);
  } catch (const std::exception& e) {
    // libtorch's allocator reports a refused allocation in its own words, with the system's.
    // An error without words still refuses the file.
    const std::string what = e.what();
    load.failure = what.find(std::strerror(ENOMEM)) != std::string::npos ? memoryRefusal(load.memoryBytes)
                   : what.empty()                                        ? "libtorch cannot load it"
                                                                         : what;
  }
  return nullptr;
}

/// Loads the model on a thread of ModelCheck::stackBytes: a model that loads there loads on
/// any thread of the program.
Load loadOnSmallStack(const ByteBuffer& bytes, uint64_t memoryBytes) {
  Load load{&bytes, memoryBytes, false, {}};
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
  const uint64_t memoryBytes = apply(
    RLIMIT_DATA, within(RLIMIT_DATA, arguments.memoryBytes.value_or(ML::ModelCheck::memoryLimit(bytes.size(), inflatedBytes)), 0));
  // A crash while libtorch loads them ends this process without an answer: this line says
  // which bytes it had.
  std::cout << ML::ModelCheck::loadingAnnouncement << digest << std::endl;
  const Load load = loadOnSmallStack(bytes, memoryBytes);
  if (!load.started)
    return std::string(ML::ModelCheck::unusableAnswer) + load.failure;
  if (!load.failure.empty())
    return refusal + load.failure.substr(0, load.failure.find('\n'));
  return std::string(ML::ModelCheck::usableAnswer) + digest;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << "usage: velkaron-model-check [--memory-limit BYTES] [--time-limit SECONDS] MODEL\n";
    return 2;
  }
  try {
    const std::string answer = check(*arguments);
    std::cout << answer << std::endl;
    return answer.starts_with(ML::ModelCheck::usableAnswer) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << ML::ModelCheck::unusableAnswer << e.what() << std::endl;
    return 1;
  }
}
