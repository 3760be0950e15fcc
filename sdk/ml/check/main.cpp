// velkaron-model-check: loads a TorchScript model file in a process of its own, so that what
// libtorch's parser or unpickler does with a hostile file (a stack overflow, gigabytes, a hang)
// ends this process, not the program that asked (ML::ModelCheck, which starts it for every
// model file the plug-in does not ship).
//
//   velkaron-model-check [--memory-limit BYTES] [--time-limit SECONDS] MODEL
//
// Before it reads MODEL it limits its own data memory (RLIMIT_DATA) and CPU time (RLIMIT_CPU)
// and turns core dumps off; it loads the model on a thread of ML::ModelCheck::stackBytes. It
// prints one line: "usable DIGEST" (exit 0), DIGEST being the BLAKE2b-256 digest of the bytes it
// loaded, or "unusable REASON" (exit 1). A crash or a limit reached ends it as the system ends
// a process (a signal); wrong arguments give exit 2.
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/ModelCheck.h"
#include "sdk/ml/ModelFile.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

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
          CommandLineNumber::wholeNumber(argument, argv[++i], 0, UINT64_MAX);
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

void limit(int resource, uint64_t value) {
  const rlimit bound{value, value};
  if (::setrlimit(resource, &bound) != 0)
    throw std::runtime_error(std::string("the limits cannot be set (") + std::strerror(errno) + ")");
}

/// A crash here is the expected end of a hostile file: no core file for it.
void applyLimits(const Arguments& arguments) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  limit(RLIMIT_CORE, 0);
  if (arguments.memoryBytes)
    limit(RLIMIT_DATA, *arguments.memoryBytes);
  if (arguments.seconds)
    limit(RLIMIT_CPU, *arguments.seconds);
}

/// What loading the model left: nothing, or why it failed.
struct Load {
  const ByteBuffer* bytes = nullptr;
  uint64_t memoryBytes = 0;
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
    const std::string what = e.what();
    load.failure = what.find(std::strerror(ENOMEM)) != std::string::npos ? memoryRefusal(load.memoryBytes) : what;
  }
  return nullptr;
}

/// Loads the model on a thread of ModelCheck::stackBytes: a model that loads there loads on
/// any thread of the program.
std::string loadOnSmallStack(const ByteBuffer& bytes, uint64_t memoryBytes) {
  Load load{&bytes, memoryBytes, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, ML::ModelCheck::stackBytes);
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, &loadModel, &load);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    return std::string("no thread to load it on (") + std::strerror(error) + ")";
  ::pthread_join(thread, nullptr);
  return load.failure;
}

std::string check(const Arguments& arguments) {
  applyLimits(arguments);
  ByteBuffer bytes;
  try {
    bytes = ML::ModelFile::read(arguments.model);
  } catch (const std::exception& e) {
    return std::string(ML::ModelCheck::unusableAnswer) + "the model file " + arguments.model + ": " + e.what();
  }
  const std::string failure = loadOnSmallStack(bytes, arguments.memoryBytes.value_or(0));
  if (!failure.empty())
    return std::string(ML::ModelCheck::unusableAnswer) + failure.substr(0, failure.find('\n'));
  return std::string(ML::ModelCheck::usableAnswer) + ML::ModelCheck::digest(bytes);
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
