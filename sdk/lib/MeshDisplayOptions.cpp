/*
 * Copies a mesh's shading choice: clone goes through the copy constructor.
 */
#include "sdk/lib/MeshDisplayOptions.h"

namespace Velkaron {

MeshDisplayOptions::MeshDisplayOptions() = default;

// Only the value comes from other; the parameter itself is built by its member initialiser with
// this object as owner.
MeshDisplayOptions::MeshDisplayOptions(const MeshDisplayOptions& other) : DataComponent(other) {
  useFaceNormals = other.useFaceNormals.value();
}

MeshDisplayOptions::~MeshDisplayOptions() = default;

std::string MeshDisplayOptions::id() const { return "MeshDisplayOptions"; }

std::unique_ptr<DataComponent> MeshDisplayOptions::clone() const {
  return std::make_unique<MeshDisplayOptions>(*this);
}

}  // namespace Velkaron
