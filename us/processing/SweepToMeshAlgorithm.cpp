/*
 * Turns a tracked sweep into one closed surface by placing copies of a single fan outline at the
 * poses of chosen frames. compute() runs the steps in order: pick the frames, get the outline
 * once, place it at each pose, connect the placed points by index, then correct the winding. The
 * vertex order is a contract between compute() and sweepMeshTriangles(): two cap centres first,
 * then equally long rings in frame order. takeOutput() passes ownership of a finished mesh to the
 * caller.
 */
#include "us/processing/SweepToMeshAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"
#include "us/processing/SingleTrackedSweep.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kMeshLogCategory = "US.SweepToMeshAlgorithm";
/// Outline points closer than this (squared millimetres) to the previous one are one vertex.
constexpr double kMergedOutlinePointDistanceSq = 0.001;

struct OutlinePointByAngle {
  double angle;
  Eigen::Vector3d point;
};

// The result is not divided by the fourth coordinate, so the pose has to be affine, with 0 0 0 1
// as its last row.
Eigen::Vector3d pointInWorld(const Eigen::Matrix4d& pose, const Eigen::Vector3d& point) {
  return (pose * point.homogeneous()).head<3>();
}

/// Six times the volume the triangles enclose, positive when they face outwards.
double sweepMeshVolumeTimesSix(const std::vector<Eigen::Vector3d>& vertices,
                            const std::vector<Eigen::Vector3i>& triangles) {
  // For a closed mesh the sum does not depend on the reference point; one on the mesh keeps the
  // products small when the sweep lies far from the world origin.
  const Eigen::Vector3d origin = vertices.front();
  double sum = 0.0;
  for (const Eigen::Vector3i& t : triangles) {
    const Eigen::Vector3d a = vertices[static_cast<size_t>(t[0])] - origin;
    const Eigen::Vector3d b = vertices[static_cast<size_t>(t[1])] - origin;
    const Eigen::Vector3d c = vertices[static_cast<size_t>(t[2])] - origin;
    sum += a.dot(b.cross(c));
  }
  return sum;
}

/// Caps and bands of K outlines of n points starting at vertex 2, wound so that every edge runs
/// one way in one triangle and the other way in its neighbour: the caps turn against the bands'
/// ring edges next to them.
std::vector<Eigen::Vector3i> sweepMeshTriangles(int outlines, int n) {
  // With 2 outlines of 3 points the rings are vertices 2 to 4 and 5 to 7, and last is 5. The first
  // cap starts with (0, 3, 2), the band with (2, 3, 5) and (3, 6, 5), the other cap with (1, 5,
  // 6): 3 + 3 + 6 = 12 triangles.
  std::vector<Eigen::Vector3i> triangles;
  triangles.reserve(static_cast<size_t>(2 * n * outlines));
  const int last = 2 + (outlines - 1) * n;
  for (int j = 0; j < n; ++j)
    triangles.emplace_back(0, 2 + (j + 1) % n, 2 + j);
  for (int j = 0; j < n; ++j)
    triangles.emplace_back(1, last + j, last + (j + 1) % n);
  for (int k = 1; k < outlines; ++k) {
    const int previous = 2 + (k - 1) * n;
    const int current = previous + n;
    for (int j = 0; j < n; ++j) {
      const int next = (j + 1) % n;
      triangles.emplace_back(previous + j, previous + next, current + j);
      triangles.emplace_back(previous + next, current + next, current + j);
    }
  }
  return triangles;
}

}  // namespace

bool SweepToMeshAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  const UltrasoundSweep* sweep = singleTrackedSweep(data);
  if (!sweep)
    return false;
  if (out)
    *out = new SweepToMeshAlgorithm(sweep);
  return true;
}

SweepToMeshAlgorithm::SweepToMeshAlgorithm(const UltrasoundSweep* sweep) : m_sweep(sweep) {
  skipFrames.setAttributes("label: 'Skip frames', min: 1, max: 250, description: 'step between the frames whose "
                           "outlines make the mesh; the last frame is always taken'");
  useSelection.setAttributes("label: 'Use selection', description: 'only the frames within the range of the "
                             "selection; off: all frames'");
}

SweepToMeshAlgorithm::~SweepToMeshAlgorithm() = default;

std::vector<Eigen::Vector3d> SweepToMeshAlgorithm::computeFanPoints() const {
  std::unique_ptr<FrameGeometry> geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
  const FrameGeometry::Fan fan = geometry->createFan();
  std::vector<OutlinePointByAngle> points;
  for (const FrameGeometry::Fan::FanEdge& edge : fan.edges)
    for (const Eigen::Vector3d& p : edge.points)
      points.push_back({std::atan2(p.y(), p.x()), p});
  // The points of the separate edges are merged into one ring by angle, from -pi to pi; points
  // with equal angles keep the order of the edges.
  std::stable_sort(points.begin(), points.end(),
                   [](const OutlinePointByAngle& a, const OutlinePointByAngle& b) { return a.angle < b.angle; });
  std::vector<Eigen::Vector3d> outline;
  for (const OutlinePointByAngle& p : points)
    if (outline.empty() || (p.point - outline.back()).squaredNorm() > kMergedOutlinePointDistanceSq)
      outline.push_back(p.point);
  return outline;
}

std::vector<int> SweepToMeshAlgorithm::chosenFrames() {
  const int step = skipFrames.value();
  // A step of 0 or less would keep the loop below from advancing towards the last frame.
  if (step < 1) {
    Log::error(kMeshLogCategory, "\"skipFrames\" is " + std::to_string(step) + "; it must be at least 1");
    setStatus(InvalidInput);
    return {};
  }
  const Selection& selection = m_sweep->selection();
  const int first = useSelection ? selection.firstSelected() : 0;
  const int last = useSelection ? selection.lastSelected() : m_sweep->size() - 1;
  if (first < 0 || last < first || last >= m_sweep->size()) {
    Log::error(kMeshLogCategory, m_sweep->size() == 0 ? "The sweep has no frames"
                                                      : "No frames selected; select frames or switch off "
                                                        "\"useSelection\"");
    setStatus(IncompleteInput);
    return {};
  }
  std::vector<int> frames;
  // For the range 0 to 10 with step 4 this takes 0, 4 and 8, and 10 is added after it; for 0 to 8
  // the step hits the end and no frame is taken twice.
  for (int f = first; f <= last; f += step)
    frames.push_back(f);
  if (frames.back() != last)
    frames.push_back(last);
  return frames;
}

void SweepToMeshAlgorithm::compute() {
  // Clearing the old mesh and assuming failure first means that an early return or an exception
  // leaves no earlier result behind. chosenFrames() replaces the status with a more exact one.
  m_mesh.reset();
  setStatus(Error);
  const std::vector<int> frames = chosenFrames();
  if (frames.empty())
    return;
  const std::vector<Eigen::Vector3d> outline = computeFanPoints();
  const Eigen::Vector3d imageCentre = Eigen::Vector3d::Zero();

  // The centres must be vertices 0 and 1, as the triangle indices count on it. With one chosen
  // frame both are the same point and the mesh is flat.
  std::vector<Eigen::Vector3d> vertices{pointInWorld(m_sweep->matrixToWorld(frames.front()), imageCentre),
                                        pointInWorld(m_sweep->matrixToWorld(frames.back()), imageCentre)};
  vertices.reserve(2 + frames.size() * outline.size());
  for (int f : frames) {
    const Eigen::Matrix4d pose = m_sweep->matrixToWorld(f);
    for (const Eigen::Vector3d& p : outline)
      vertices.push_back(pointInWorld(pose, p));
  }
  std::vector<Eigen::Vector3i> triangles =
      sweepMeshTriangles(static_cast<int>(frames.size()), static_cast<int>(outline.size()));
  // Which side the consistent winding faces depends on the order of the outline and on the
  // direction in which the sweep runs; turn the whole mesh when it faces inwards.
  if (sweepMeshVolumeTimesSix(vertices, triangles) < 0.0)
    for (Eigen::Vector3i& t : triangles)
      std::swap(t[1], t[2]);

  auto mesh = std::make_unique<Mesh>(std::move(vertices), std::move(triangles));
  mesh->computeFaceNormals();
  mesh->components().getOrCreate<MeshDisplayOptions>()->useFaceNormals = true;
  m_mesh = std::move(mesh);
  setStatus(Success);
}

OwningDataList SweepToMeshAlgorithm::takeOutput() {
  OwningDataList out;
  out.add(std::move(m_mesh));
  return out;
}

std::string SweepToMeshAlgorithm::dataHandedOut() const {
  return "the mesh";
}

}  // namespace Velkaron::US
