/*
 * Checks mesh normals, the OBJ round trip and the errors of the OBJ parser on meshes small enough
 * to work out by hand. Parser tests feed text through the stream form of readObj, while the file
 * tests write into a temporary folder and also run MeshIoAlgorithm, which hands its mesh over
 * through takeOutput. OBJ files count vertices from 1 and the mesh counts from 0, so indices in
 * file text are one higher than those in the expected triangles.
 */
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MeshIoAlgorithm.h"
#include "sdk/core/Log.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace Velkaron {
namespace {

namespace fs = std::filesystem;

// A triangle in the x-y plane wound counter-clockwise seen from +z, one wound the other way
// in the x-z plane, and one without area.
Mesh normalsMesh() {
  // Vertices 0, 1 and 4 all lie on the x axis, which is why the third triangle has no area.
  // Vertices 0 and 1 belong to all three triangles, while 2, 3 and 4 belong to one each.
  return Mesh({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 5}, {4, 0, 0}},
              {{0, 1, 2}, {0, 3, 1}, {0, 1, 4}});
}

TEST(MeshTest, FaceNormalsFollowTheWinding) {
  Mesh mesh = normalsMesh();
  EXPECT_EQ(mesh.kind(), Data::Kind::Mesh);
  // Normals are not computed on construction; the list stays empty until asked for.
  EXPECT_TRUE(mesh.faceNormals().empty());
  mesh.computeFaceNormals();
  ASSERT_EQ(mesh.faceNormals().size(), 3u);
  EXPECT_EQ(mesh.faceNormals()[0], Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(mesh.faceNormals()[1], Eigen::Vector3d(0, 1, 0));  // (0,0,5) x (2,0,0) points along +y
  // The cross product is zero here. Dividing by its length would give NaN, so the normal must stay
  // a zero vector.
  EXPECT_EQ(mesh.faceNormals()[2], Eigen::Vector3d::Zero());
}

// Vertex 0 is a right-angled corner of both the +z triangle (area 3) and the +y triangle
// (area 5); vertex 1 sees them under atan(3/2) and atan(5/2). Vertex 4 touches only the
// triangle without area.
TEST(MeshTest, VertexNormalsWeighTheAdjacentTrianglesAsAsked) {
  struct Case {
    int weighting;
    Eigen::Vector3d atCorner0, atCorner1;
  };
  // The +z triangle has legs 2 and 3 and the +y triangle legs 2 and 5, both with the leg of length
  // 2 between vertices 0 and 1.
  const double angleAt1Z = std::atan(3.0 / 2.0), angleAt1Y = std::atan(5.0 / 2.0);
  // The vectors are plain weighted sums, normalised only when compared. With areas 3 and 5 the sum
  // is (0, 5, 3). At vertex 0 both angles are 90 degrees, so angle weighting equals uniform
  // weighting there; vertex 1 tells them apart.
  const Case cases[] = {
      {Mesh::UniformWeighting, {0, 1, 1}, {0, 1, 1}},
      {Mesh::AreaWeighting, {0, 5, 3}, {0, 5, 3}},
      {Mesh::AngleWeighting, {0, 1, 1}, {0, angleAt1Y, angleAt1Z}},
  };
  for (const Case& c : cases) {
    Mesh mesh = normalsMesh();
    mesh.computeVertexNormals(c.weighting);
    ASSERT_EQ(mesh.vertexNormals().size(), 5u);
    EXPECT_TRUE(mesh.vertexNormals()[0].isApprox(c.atCorner0.normalized())) << "weighting " << c.weighting;
    EXPECT_TRUE(mesh.vertexNormals()[1].isApprox(c.atCorner1.normalized())) << "weighting " << c.weighting;
    // Vertex 2 belongs to one triangle with area, so its normal is the same under each weighting.
    EXPECT_EQ(mesh.vertexNormals()[2], Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(mesh.vertexNormals()[4], Eigen::Vector3d::Zero());
  }
  Mesh mesh = normalsMesh();
  // 0 and 4 match none of the weightings and must be refused, not taken as a default.
  EXPECT_THROW(mesh.computeVertexNormals(0), std::invalid_argument);
  EXPECT_THROW(mesh.computeVertexNormals(4), std::invalid_argument);
}

TEST(MeshTest, TrianglesMustReferToVertices) {
  // With two vertices the highest valid index is 1, so 2 is one too far. The constructor checks
  // this, so a mesh with dangling indices never comes into being.
  EXPECT_THROW(Mesh({{0, 0, 0}, {1, 0, 0}}, {{0, 1, 2}}), std::invalid_argument);
  EXPECT_THROW(Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, -1, 2}}), std::invalid_argument);
}

TEST(MeshTest, CopiesCarryTheirDisplayOptions) {
  Mesh mesh = normalsMesh();
  mesh.components().getOrCreate<MeshDisplayOptions>()->useFaceNormals = true;
  // The options were changed before the copy, so the copy must bring the changed value along and
  // not a newly made default.
  const Mesh copy = mesh;
  ASSERT_NE(copy.components().get<MeshDisplayOptions>(), nullptr);
  EXPECT_TRUE(copy.components().get<MeshDisplayOptions>()->useFaceNormals.value());
  EXPECT_EQ(copy.components().get<MeshDisplayOptions>()->id(), "MeshDisplayOptions");
}

class MeshFileTest : public Velkaron::Test::FolderTest {
protected:
  MeshFileTest() : FolderTest("velkaron-mesh") {}
};

// Coordinates that a short decimal form would round: the file must give the same doubles.
TEST_F(MeshFileTest, WrittenFileReadsBackEqual) {
  const Mesh mesh({{0.1, 1.0 / 3.0, -123456.789}, {1e-300, -2.5e17, 7}, {M_PI, -0.0, 2}, {5, 6, 7}},
                  {{0, 1, 2}, {2, 3, 0}});
  MeshIO::writeObj(mesh, path("mesh.obj"));
  const std::unique_ptr<Mesh> read = MeshIO::readObj(path("mesh.obj"));
  // This compares with ==, under which -0.0 equals 0.0, so the sign of a zero is not covered.
  EXPECT_EQ(read->vertices(), mesh.vertices());
  EXPECT_EQ(read->triangles(), mesh.triangles());
  // Numbers are written in a short form that still reads back to the same double: 0.1 stays 0.1,
  // and a third takes sixteen digits. The 26 characters end at the minus sign of the third
  // coordinate.
  EXPECT_EQ(Velkaron::Test::readTextFile(path("mesh.obj")).substr(0, 26), "v 0.1 0.3333333333333333 -");
}

TEST_F(MeshFileTest, UnwritableFileNamed) {
  const Mesh mesh({{0, 0, 0}}, {});
  // The folder "missing" does not exist, so opening the file fails; the writer must not create the
  // folder.
  const std::string target = (folder / "missing" / "mesh.obj").string();
  const std::string message = Velkaron::Test::runtimeErrorMessage([&] { MeshIO::writeObj(mesh, target); });
  EXPECT_NE(message.find("cannot write '" + target + "'"), std::string::npos) << message;
  EXPECT_NE(Velkaron::Test::runtimeErrorMessage([&] { MeshIO::readObj(path("none.obj")); }).find("none.obj"), std::string::npos);
}

// The reader algorithm hands out the file's mesh once, named after the file; a missing or
// malformed file ends with status 1, one error line naming it, and nothing handed out.
TEST_F(MeshFileTest, ReaderAlgorithmHandsOutTheMeshOrNamesTheFile) {
  MeshIO::writeObj(Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}), path("probe.obj"));
  // The face refers to vertices 2 and 3, but the file holds only one.
  Velkaron::Test::writeTextFile(path("broken.obj"), "v 0 0 0\nf 1 2 3\n");
  MeshIoAlgorithm reader;
  EXPECT_EQ(reader.supportedFileExtensions(), std::vector<std::string>{"obj"});
  reader.setLocation(path("probe.obj"));
  reader.compute();
  ASSERT_EQ(reader.status(), Algorithm::Success);
  OwningDataList read = reader.takeOutput();
  ASSERT_EQ(read.size(), 1u);
  const auto* mesh = dynamic_cast<const Mesh*>(read[0]);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->triangles().size(), 1u);
  EXPECT_EQ(mesh->name(), "probe");
  EXPECT_EQ(reader.takeOutput().size(), 0u) << "handed out once";

  // The reader is the one that succeeded above, so each compute has to replace the status left by
  // the run before.
  for (const char* name : {"broken.obj", "none.obj"}) {
    Log::Capture log;
    reader.setLocation(path(name));
    reader.compute();
    EXPECT_EQ(reader.status(), Algorithm::Error) << name;
    EXPECT_EQ(log.count(Log::Error, "MeshIoAlgorithm", name), 1u) << name;
    EXPECT_EQ(reader.takeOutput().size(), 0u) << name;
  }
}

// Faces as other programs write them: corners with texture and normal indices, negative
// indices, a quad, comments and statements the mesh does not keep.
TEST(MeshObjReadTest, CommonFormsOfFaces) {
  // Numbers after the third coordinate are dropped, and so are the texture and normal parts of a
  // corner. Blanks before the v and the carriage return after the comment must not matter.
  std::istringstream in(
      "# a unit square and a triangle\n"
      "mtllib square.mtl\no square\n"
      "v 0 0 0\nv 1 0 0 1.0\nv 1 1 0 0.5 0.5 0.5\nv 0 1 0\n"
      "vt 0 0\nvn 0 0 1\ns off\n"
      "f 1/1/1 2/1/1 3/1/1 4/1/1\n"
      "\t v   0 0 1   # trailing comment\r\n"
      "f -5//1 -4//1 -1//1\n"
      "l 1 2\n");
  const std::unique_ptr<Mesh> mesh = MeshIO::readObj(in, "square.obj");
  ASSERT_EQ(mesh->numberOfVertices(), 5);
  EXPECT_EQ(mesh->vertices()[4], Eigen::Vector3d(0, 0, 1));
  // The quad is split as a fan from its first corner into 0 1 2 and 0 2 3. Negative indices count
  // back from the latest vertex: with five read, -5, -4 and -1 mean 0, 1 and 4.
  const std::vector<Eigen::Vector3i> expected{{0, 1, 2}, {0, 2, 3}, {0, 1, 4}};
  EXPECT_EQ(mesh->triangles(), expected);
}

TEST(MeshObjReadTest, MalformedFilesRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Negative indices are resolved at once, hence "1 read so far". Positive ones are checked when
  // all vertices are known: in "vertex 4 of 2" the count includes the vertex after the face, yet
  // the message names the line of the face. 2147483648 is one above the largest int and must be
  // reported as it stands, not wrapped to a negative index.
  const Case cases[] = {
    {"v 0 0\n", "'bad.obj' line 1: a vertex needs three coordinates"},
    {"v 0 0 0\nv 1 x 0\n", "'bad.obj' line 2: 'x' is no finite number"},
    {"v nan 0 0\n", "'bad.obj' line 1: 'nan' is no finite number"},
    {"v 1e999 0 0\n", "'bad.obj' line 1: '1e999' is no finite number"},
    {"v 0 0 0\nv 1 0 0\nf 1 2\n", "'bad.obj' line 3: a face needs at least three corners"},
    {"v 0 0 0\nf 0 1 1\n", "'bad.obj' line 2: '0' is no vertex index (they count from 1)"},
    {"v 0 0 0\nf 1 a 1\n", "'bad.obj' line 2: 'a' is no vertex index (they count from 1)"},
    {"v 0 0 0\nf 1 -2 1\n", "'bad.obj' line 2: face corner '-2' refers to no vertex (1 read so far)"},
    {"v 0 0 0\nf 1 1 99999999999\n", "'bad.obj' line 2: face corner '99999999999' refers to no vertex"},
    {"v 0 0 0\nf 1 1 4\nv 1 1 1\n", "'bad.obj' line 2: face corner refers to vertex 4 of 2"},
    {"v 0 0 0\nf 1 1 2147483648\n", "'bad.obj' line 2: face corner refers to vertex 2147483648 of 1"},
    {"# nothing\n", "'bad.obj': the file holds no vertex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    const std::string message = Velkaron::Test::runtimeErrorMessage([&] { MeshIO::readObj(in, "bad.obj"); });
    // Only the start is compared, so an expected text may leave out the end of the message.
    EXPECT_EQ(message.substr(0, std::string(c.message).size()), c.message);
  }
}

}  // namespace
}  // namespace Velkaron
