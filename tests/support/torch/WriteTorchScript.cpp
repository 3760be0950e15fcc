// velkaron-write-torchscript: saves a TorchScript module of a given `forward` for the tests.
//
//   velkaron-write-torchscript SOURCE MODEL       the module saved as the file MODEL
//   velkaron-write-torchscript --members SOURCE FOLDER
//                                                 the archive's members as files below FOLDER,
//                                                 their names in order in FOLDER/members.txt
//
// --help or -h anywhere prints this usage. SOURCE is a file holding a whole "def forward(self, x): ..." definition. Loading libtorch costs
// about a second of CPU per process; as a program of its own it is paid only by the few tests
// that write a model, not by every suite of the executables those tests live in.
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

constexpr const char* kUsage = "usage: velkaron-write-torchscript SOURCE MODEL | --members SOURCE FOLDER\n";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const char* data, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(data, static_cast<std::streamsize>(size));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

torch::jit::Module moduleOf(const std::string& forwardSource) {
  torch::jit::Module module("VelkaronTestModel");
  module.define(forwardSource);
  return module;
}

void writeMembers(const std::string& forwardSource, const std::filesystem::path& folder) {
  std::stringstream archive;
  moduleOf(forwardSource).save(archive);
  caffe2::serialize::PyTorchStreamReader reader(&archive);
  std::string index;
  for (const std::string& name : reader.getAllRecords()) {
    if (name.find("..") != std::string::npos || name.starts_with("/"))
      throw std::runtime_error("unexpected member name " + name);
    auto [data, size] = reader.getRecord(name);
    writeFile(folder / name, static_cast<const char*>(data.get()), size);
    index += name + "\n";
  }
  writeFile(folder / "members.txt", index.data(), index.size());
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
      moduleOf(readFile(argv[1])).save(argv[2]);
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
