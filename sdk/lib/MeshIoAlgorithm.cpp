/*
 * Wraps the OBJ reader as an algorithm without input: compute reads the file at location() and
 * keeps the mesh, and takeOutput then hands it over.
 */
#include "sdk/lib/MeshIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"

#include <filesystem>

namespace Velkaron {

namespace {
constexpr const char* kMeshIoCategory = "MeshIoAlgorithm";
}  // namespace

MeshIoAlgorithm::MeshIoAlgorithm() : IoAlgorithm(IoMode::Read, File) {}

MeshIoAlgorithm::~MeshIoAlgorithm() = default;

bool MeshIoAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (!data.empty())
    return false;
  // A null out merely asks whether the data fits; nothing is created then.
  if (out)
    *out = new MeshIoAlgorithm();
  return true;
}

void MeshIoAlgorithm::compute() {
  m_read.reset();
  // Dropping the old mesh and setting Error first means the early return after a failed read
  // leaves no stale result or status.
  setStatus(Error);
  const std::string path = location();
  try {
    std::unique_ptr<Mesh> mesh = MeshIO::readObj(path);
    // A mesh from "skull.obj" is named "skull".
    if (mesh->name().empty())
      mesh->setName(std::filesystem::path(path).stem().string());
    m_read = std::move(mesh);
  } catch (const std::exception& error) {
    Log::log(Log::Error, kMeshIoCategory, error.what());
    return;
  }
  setStatus(Success);
}

OwningDataList MeshIoAlgorithm::takeOutput() {
  OwningDataList output;
  if (m_read)
    output.add(std::move(m_read));
  return output;
}

std::string MeshIoAlgorithm::dataHandedOut() const {
  return ioMode() == IoMode::Read ? "the mesh it reads" : "";
}

}  // namespace Velkaron
