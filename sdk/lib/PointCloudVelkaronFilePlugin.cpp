/*
 * Writes a point cloud as one binary block and reads it back. saveType and loadInstance tie the
 * block type to the class; save and load then handle the content. Both must go through the fields
 * in the same order, because the block holds no field names or offsets: a change to one needs the
 * same change in the other and a new kVersion.
 */
#include "sdk/lib/PointCloudVelkaronFilePlugin.h"

#include "sdk/lib/BinaryReader.h"
#include "sdk/lib/BinaryWriter.h"
#include "sdk/lib/PointCloud.h"

#include <stdexcept>

namespace Velkaron {

namespace {

constexpr uint32_t kVersion = 1;

void writeVectors(BinaryWriter& w, const std::vector<Eigen::Vector3d>& vectors) {
  for (const Eigen::Vector3d& v : vectors)
    for (int a = 0; a < 3; ++a)
      w.f64(v[a]);
}

// Allocates all n vectors before reading the first, so the caller must have checked n against the
// size of the block.
std::vector<Eigen::Vector3d> readVectors(BinaryReader& r, uint64_t n, const char* what) {
  std::vector<Eigen::Vector3d> vectors(n);
  for (Eigen::Vector3d& v : vectors)
    for (int a = 0; a < 3; ++a)
      v[a] = r.f64(what);
  return vectors;
}

}  // namespace

std::unique_ptr<Data> PointCloudVelkaronFilePlugin::loadInstance(unsigned int type, unsigned int n) {
  setBlockType(type);
  if (type != kPointCloudBlockType || n == 0)
    return nullptr;
  return std::make_unique<PointCloud>();
}

// The cast also accepts classes derived from PointCloud; anything else gives 0.
unsigned int PointCloudVelkaronFilePlugin::saveType(const Data* d) {
  const unsigned int type = dynamic_cast<const PointCloud*>(d) ? kPointCloudBlockType : 0;
  setBlockType(type);
  return type;
}

int PointCloudVelkaronFilePlugin::save(Data* d, std::ostream& out, Progress*) {
  const auto* cloud = dynamic_cast<const PointCloud*>(d);
  if (!cloud)
    return 1;
  BinaryWriter w(out);
  w.u32(kVersion);
  w.string(cloud->name());
  w.matrix(cloud->matrix());
  w.u64(cloud->size());
  w.u8(cloud->hasNormals() ? 1 : 0);
  w.u8(cloud->hasColors() ? 1 : 0);
  writeVectors(w, cloud->points());
  writeVectors(w, cloud->normals());
  writeVectors(w, cloud->colors());
  return 0;
}

int PointCloudVelkaronFilePlugin::load(unsigned int, Data* d, std::istream& in, Progress*) {
  auto* cloud = dynamic_cast<PointCloud*>(d);
  if (!cloud)
    return 1;
  BinaryReader r(in, readLimit(in));
  const uint32_t version = r.u32("point cloud version");
  if (version != kVersion)
    throw std::runtime_error("point cloud of version " + std::to_string(version) + " (this build reads 1)");
  std::string name = r.string("point cloud name");
  const Eigen::Matrix4d pose = r.matrix("point cloud pose");
  const uint64_t n = r.u64("point count");
  const bool normals = r.u8("normals flag") != 0;
  const bool colors = r.u8("colours flag") != 0;
  // The count must fit in what the block holds before anything is allocated for it.
  const uint64_t perPoint = 24u * (1u + (normals ? 1u : 0u) + (colors ? 1u : 0u));
  // A point takes 24 bytes (three doubles) per vector, so with normals but no colours it takes 48,
  // and 480 remaining bytes allow at most 10 points. Dividing avoids the overflow that n *
  // perPoint could have with a huge count.
  if (n > r.remaining() / perPoint)
    throw std::runtime_error("the point count " + std::to_string(n) + " does not fit in the block");
  // Everything is read into locals first, so an exception during reading leaves the cloud as it
  // was.
  auto points = readVectors(r, n, "points");
  auto normalVectors = normals ? readVectors(r, n, "normals") : std::vector<Eigen::Vector3d>();
  auto colorVectors = colors ? readVectors(r, n, "colours") : std::vector<Eigen::Vector3d>();
  *cloud = PointCloud(std::move(points), std::move(normalVectors), std::move(colorVectors), std::move(name));
  // The temporary cloud was built without the pose, so it is set after the assignment.
  cloud->setMatrix(pose);
  return 0;
}

}  // namespace Velkaron
