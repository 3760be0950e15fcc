// velkaron-write-torchscript: saves a TorchScript module of a given `forward` for the tests.
//
//   velkaron-write-torchscript SOURCE MODEL       the module saved as the file MODEL
//   velkaron-write-torchscript --members SOURCE FILE
//                                                 the archive's members in order in FILE, each as
//                                                 its name, a newline, its size, a newline and
//                                                 its bytes
//
// --help or -h anywhere prints this usage. SOURCE is a file holding a whole "def forward(self, x): ..." definition. Loading libtorch costs
// about a second of CPU per process; as a program of its own it is paid only by the few tests
// that write a model, not by every suite of the executables those tests live in. Its files are
// written as the programs write theirs, through the output gate's writer: libtorch saves into
// memory, and a file is replaced only once complete.
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/api/module.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* kUsage = "usage: velkaron-write-torchscript SOURCE MODEL | --members SOURCE FILE\n";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

torch::jit::Module moduleOf(const std::string& forwardSource) {
  torch::jit::Module module("VelkaronTestModel");
  module.define(forwardSource);
  return module;
}

/// The module's archive, as libtorch saves it into a stream (its top folder is then "archive").
std::string archiveOf(const std::string& forwardSource) {
  std::stringstream archive;
  moduleOf(forwardSource).save(archive);
  return archive.str();
}

void writeMembers(const std::string& forwardSource, const std::string& file) {
  std::istringstream archive(archiveOf(forwardSource));
  caffe2::serialize::PyTorchStreamReader reader(&archive);
  std::string members;
  for (const std::string& name : reader.getAllRecords()) {
    auto [data, size] = reader.getRecord(name);
    members += name + "\n" + std::to_string(size) + "\n";
    members.append(static_cast<const char*>(data.get()), size);
  }
  Velkaron::AtomicFileWriter::writeFile(file, members);
}

}  // namespace

int main(int argc, char** argv) {
  if (Velkaron::CommandLineHelp::asked(argc, argv))
    return Velkaron::CommandLineHelp::printUsage(kUsage);
  try {
    if (argc == 4 && std::string(argv[1]) == "--members") {
      writeMembers(readFile(argv[2]), argv[3]);
      return Velkaron::ProgramOutput::exitCode(0);
    }
    if (argc == 3) {
      Velkaron::AtomicFileWriter::writeFile(argv[2], archiveOf(readFile(argv[1])));
      return Velkaron::ProgramOutput::exitCode(0);
    }
    std::cerr << kUsage;
    return 2;
  } catch (const c10::Error& e) {
    std::cerr << e.what_without_backtrace() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  return 1;
}
