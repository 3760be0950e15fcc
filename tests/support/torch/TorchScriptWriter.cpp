#include "tests/support/torch/TorchScriptWriter.h"

#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Velkaron::Testing {

namespace {

/// A folder of its own below the temporary folder, removed with the object.
struct WorkFolder {
  std::filesystem::path path;
  WorkFolder() {
    static std::atomic<int> count{0};
    path = std::filesystem::temp_directory_path() /
           ("velkaron_torchscript_" + std::to_string(::getpid()) + "_" + std::to_string(count++));
    std::filesystem::create_directories(path);
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text)
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("the test model's member " + path.string() + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs the writer program (see WriteTorchScript.cpp) on `forwardSource` with `arguments` after it.
void runWriter(const WorkFolder& work, const std::string& forwardSource, const std::string& arguments,
               const char* failure) {
  const std::filesystem::path source = work.path / "forward.py";
  std::ofstream(source, std::ios::binary) << forwardSource;
  const Test::ProcessOutcome outcome = Test::runProcess(quoted(Test::buildPath("VELKARON_TORCHSCRIPT_WRITER")) +
                                                        " " + arguments);
  if (outcome.exitCode != 0)
    throw std::runtime_error(std::string(failure) + outcome.err);
}

}  // namespace

void writeTorchScriptModule(const std::string& path, const std::string& forwardSource) {
  const WorkFolder work;
  runWriter(work, forwardSource, quoted((work.path / "forward.py").string()) + " " + quoted(path),
            "the test model could not be written: ");
}

std::vector<std::pair<std::string, std::string>> torchScriptMembers(const std::string& forwardSource) {
  // The members depend on the source alone, and the tests that take a real module apart ask for
  // the same one many times: the program runs once per source.
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::pair<std::string, std::string>>> known;
  const std::lock_guard lock(mutex);
  if (auto found = known.find(forwardSource); found != known.end())
    return found->second;
  const WorkFolder work;
  const std::filesystem::path members = work.path / "members";
  runWriter(work, forwardSource,
            "--members " + quoted((work.path / "forward.py").string()) + " " + quoted(members.string()),
            "the test model could not be read back: ");
  // Each member as its name, a newline, its size, a newline and its bytes (WriteTorchScript.cpp).
  std::vector<std::pair<std::string, std::string>> result;
  std::istringstream in(readFile(members));
  for (std::string name, size; std::getline(in, name) && std::getline(in, size);) {
    std::string data(std::stoul(size), '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size())))
      throw std::runtime_error("the test model's member " + name + " is cut off");
    result.emplace_back(name, std::move(data));
  }
  return known[forwardSource] = result;
}

}  // namespace Velkaron::Testing
