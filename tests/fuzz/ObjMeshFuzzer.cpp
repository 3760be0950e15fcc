// Feeds arbitrary text to the OBJ mesh reader. Malformed input may only end in
// std::runtime_error. A mesh that reads must write back to text that reads as the same mesh;
// anything else, a crash or a sanitizer report is a finding.
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Mesh> mesh;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    mesh = MeshIO::readObj(in, "fuzz.obj");
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::ostringstream written;
  MeshIO::writeObj(*mesh, written);
  std::istringstream again(written.str());
  const std::unique_ptr<Mesh> read = MeshIO::readObj(again, "written.obj");
  if (read->vertices() != mesh->vertices() || read->triangles() != mesh->triangles())
    __builtin_trap();
  return 0;
}
