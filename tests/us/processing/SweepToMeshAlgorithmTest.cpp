#include "sdk/core/Log.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/processing/SweepToMeshAlgorithm.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Velkaron::US {
namespace {

// Frames of 50 x 40 mm (100 x 80 pixels of 0.5 mm) with a linear fan 30 mm wide and 25 mm
// deep whose top edge lies 15 mm above the image centre, so the fan holds the centre: the
// fan spans x -15..15 and y -15..10 mm. Frame f stands at `step` * f along the frames' normal
// (world axis `normal` of the upright frames: world x = frame x, world z = frame y).
std::unique_ptr<UltrasoundSweep> meshSweep(int frames, double step = 1.0) {
  Testing::SyntheticSweepSpec spec;
  for (int f = 0; f < frames; ++f)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(2.0, -step * f, 7.0)));
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(49.5, 9.5));
  fan->setWidth(60);
  fan->setDepth(50);
  spec.fan = std::move(fan);
  return Testing::makeSyntheticSweep(std::move(spec));
}

// The frame each outline was placed on: frames stand at world y = -f, and vertex 2 + k n is
// the first point of outline k.
std::vector<int> outlineFrames(const Mesh& mesh, int n) {
  std::vector<int> frames;
  for (int v = 2; v < mesh.numberOfVertices(); v += n)
    frames.push_back(static_cast<int>(std::lround(-mesh.vertices()[static_cast<size_t>(v)].y())));
  return frames;
}

struct MeshFramesCase {
  const char* name;
  int frames;
  int skip;
  std::vector<int> selected;  // empty: "useSelection" off
  std::vector<int> chosen;
};

void PrintTo(const MeshFramesCase& c, std::ostream* out) { *out << c.name; }

class MeshFrames : public testing::TestWithParam<MeshFramesCase> {};

// Chosen frames, and the counts 2 + K n vertices, 2 n K triangles.
TEST_P(MeshFrames, ChosenAndCounts) {
  const MeshFramesCase& c = GetParam();
  auto sweep = meshSweep(c.frames);
  if (!c.selected.empty())
    sweep->setSelection(Selection(c.selected));
  SweepToMeshAlgorithm algorithm(sweep.get());
  algorithm.skipFrames = c.skip;
  algorithm.useSelection = !c.selected.empty();
  const int n = static_cast<int>(algorithm.computeFanPoints().size());
  EXPECT_EQ(n, 4);  // the corners of the linear fan, each shared by two edges

  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  const auto& mesh = dynamic_cast<const Mesh&>(*output[0]);
  const int k = static_cast<int>(c.chosen.size());
  EXPECT_EQ(outlineFrames(mesh, n), c.chosen);
  EXPECT_EQ(mesh.numberOfVertices(), 2 + k * n);
  EXPECT_EQ(mesh.numberOfTriangles(), 2 * n * k);
  // The two caps' centres: the image centres of the first and the last frame of the range.
  EXPECT_NEAR(-mesh.vertices()[0].y(), c.chosen.front(), 1e-12);
  EXPECT_NEAR(-mesh.vertices()[1].y(), c.chosen.back(), 1e-12);
  EXPECT_TRUE(algorithm.takeOutput().empty());
}

std::vector<MeshFramesCase> meshFramesCases() {
  return {
    {"TenFramesStepFourAddsTheLast", 10, 4, {}, {0, 4, 8, 9}},
    {"NineFramesStepFourEndsOnTheLast", 9, 4, {}, {0, 4, 8}},
    {"StepOneTakesEveryFrame", 5, 1, {}, {0, 1, 2, 3, 4}},
    {"SelectionThreeToSevenStepTwo", 10, 2, {3, 4, 5, 6, 7}, {3, 5, 7}},
    {"SelectionEndsSetTheRange", 10, 3, {2, 8}, {2, 5, 8}},
    {"SingleFrameTwoCapsOnOneOutline", 10, 4, {6}, {6}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshFrames, testing::ValuesIn(meshFramesCases()),
                         [](const testing::TestParamInfo<MeshFramesCase>& info) { return info.param.name; });

// Every directed edge once, and its reverse once: closed and consistently wound.
bool isClosedAndConsistent(const Mesh& mesh) {
  std::map<std::pair<int, int>, int> edges;
  for (const Eigen::Vector3i& t : mesh.triangles())
    for (int c = 0; c < 3; ++c)
      ++edges[{t[c], t[(c + 1) % 3]}];
  for (const auto& [edge, count] : edges) {
    const auto reverse = edges.find({edge.second, edge.first});
    if (count != 1 || reverse == edges.end() || reverse->second != 1)
      return false;
  }
  return true;
}

double enclosedVolume(const Mesh& mesh) {
  double sum = 0.0;
  for (const Eigen::Vector3i& t : mesh.triangles())
    sum += mesh.vertices()[static_cast<size_t>(t[0])].dot(
        mesh.vertices()[static_cast<size_t>(t[1])].cross(mesh.vertices()[static_cast<size_t>(t[2])]));
  return sum / 6.0;
}

// A parallel sweep of the linear fan covers a box of fan width x fan depth x sweep length; the
// mesh closes it, facing outwards whichever way the sweep runs along the frame normal. The box
// is convex, so every face normal points away from its centre.
TEST(SweepToMeshAlgorithmTest, ParallelSweepGivesTheClosedBoxFacingOutwards) {
  for (const double step : {1.0, -1.0, 0.25}) {
    SCOPED_TRACE(step);
    auto sweep = meshSweep(13, step);
    SweepToMeshAlgorithm algorithm(sweep.get());
    algorithm.useSelection = false;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    OwningDataList output = algorithm.takeOutput();
    const auto& mesh = dynamic_cast<const Mesh&>(*output[0]);

    EXPECT_TRUE(isClosedAndConsistent(mesh));
    const double expected = 30.0 * 25.0 * 12.0 * std::abs(step);
    EXPECT_NEAR(enclosedVolume(mesh), expected, 1e-6 * expected);

    ASSERT_EQ(mesh.faceNormals().size(), static_cast<size_t>(mesh.numberOfTriangles()));
    const Eigen::Vector3d centre(2.0, -6.0 * step, 7.0 + 2.5);  // fan centre: frame y -2.5 is world z +2.5
    for (int t = 0; t < mesh.numberOfTriangles(); ++t) {
      const Eigen::Vector3i& tri = mesh.triangles()[static_cast<size_t>(t)];
      const Eigen::Vector3d middle = (mesh.vertices()[static_cast<size_t>(tri[0])] +
                                      mesh.vertices()[static_cast<size_t>(tri[1])] +
                                      mesh.vertices()[static_cast<size_t>(tri[2])]) / 3.0;
      EXPECT_GT(mesh.faceNormals()[static_cast<size_t>(t)].dot(middle - centre), 0.0) << "triangle " << t;
    }
    const auto* options = mesh.components().get<MeshDisplayOptions>();
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->useFaceNormals.value());
  }
}

// A curved fan: the outline runs round the image centre by angle, its arcs' points kept apart
// by more than about 0.032 mm, the corners shared by two edges merged.
TEST(SweepToMeshAlgorithmTest, FanOutlineOrderedByAngleWithoutNearPoints) {
  Testing::SyntheticSweepSpec spec;
  spec.poses = {Eigen::Matrix4d::Identity()};
  auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(49.5, -20));
  fan->setShortRadius(30);
  fan->setLongRadius(90);
  fan->setOpeningAngle(60);
  spec.fan = std::move(fan);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  const std::vector<Eigen::Vector3d> outline = SweepToMeshAlgorithm(sweep.get()).computeFanPoints();
  ASSERT_GT(outline.size(), 100u);
  EXPECT_LT(outline.size(), 4u * FrameGeometry::outlineArcSamples);
  for (size_t i = 1; i < outline.size(); ++i) {
    EXPECT_LT(std::atan2(outline[i - 1].y(), outline[i - 1].x()), std::atan2(outline[i].y(), outline[i].x()));
    EXPECT_GT((outline[i] - outline[i - 1]).squaredNorm(), 0.001);
    EXPECT_EQ(outline[i].z(), 0.0);
  }
}

// Nothing to join: a refused step or an empty range ends the run at once with a status and a
// log line, and without a mesh, also when an earlier run made one.
TEST(SweepToMeshAlgorithmTest, InvalidStepOrEmptyRangeGiveNoMesh) {
  auto sweep = meshSweep(6);
  UltrasoundSweep empty;
  empty.addTracking(std::make_unique<TrackingSequence>());
  struct Case {
    const char* name;
    const UltrasoundSweep* sweep;
    int skip;
    bool useSelection;
    int status;
    const char* message;
  };
  const Case cases[] = {
    {"step 0", sweep.get(), 0, false, Algorithm::InvalidInput, "\"skipFrames\" is 0; it must be at least 1"},
    {"negative step", sweep.get(), -2, false, Algorithm::InvalidInput, "it must be at least 1"},
    {"nothing selected", sweep.get(), 4, true, Algorithm::IncompleteInput, "No frames selected"},
    {"no frames", &empty, 4, false, Algorithm::IncompleteInput, "The sweep has no frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepToMeshAlgorithm algorithm(c.sweep);
    algorithm.useSelection = false;
    if (c.sweep->size() > 0) {
      algorithm.compute();  // a mesh of the whole sweep first
      ASSERT_EQ(algorithm.status(), Algorithm::Success);
    }
    algorithm.skipFrames = c.skip;
    algorithm.useSelection = c.useSelection;
    Log::Capture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), c.status);
    EXPECT_EQ(log.count(Log::Error, "US.SweepToMeshAlgorithm", c.message), 1u);
    EXPECT_TRUE(algorithm.takeOutput().empty());
  }
}

TEST(SweepToMeshAlgorithmTest, ParametersAndCompatibleData) {
  auto sweep = meshSweep(3);
  SweepToMeshAlgorithm algorithm(sweep.get());
  Properties written;
  algorithm.configuration(&written);
  EXPECT_EQ(written.param<int>("skipFrames"), 4);
  EXPECT_TRUE(written.param<bool>("useSelection"));
  EXPECT_EQ(algorithm.skipFrames.label(), "Skip frames");
  EXPECT_EQ(algorithm.skipFrames.attribute("min"), "1");
  EXPECT_EQ(algorithm.skipFrames.attribute("max"), "250");

  auto untracked = meshSweep(2);
  untracked->removeTracking(0);
  TrackedSharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
  plain.addTracking(std::make_unique<TrackingSequence>());
  plain.setModality(Data::Modality::Ultrasound);
  const Mesh mesh({{0, 0, 0}}, {});
  struct Case {
    const char* name;
    DataList data;
    bool compatible;
  };
  const Case cases[] = {
    {"tracked sweep", {sweep.get()}, true},
    {"two sweeps", {sweep.get(), sweep.get()}, false},
    {"sweep and mesh", {sweep.get(), const_cast<Mesh*>(&mesh)}, false},
    {"sweep without tracking", {untracked.get()}, false},
    {"ultrasound images that are no sweep", {&plain}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Algorithm* created = nullptr;
    EXPECT_EQ(SweepToMeshAlgorithm::createCompatible(c.data, &created), c.compatible);
    EXPECT_EQ(created != nullptr, c.compatible);
    delete created;
  }
}

}  // namespace
}  // namespace Velkaron::US
