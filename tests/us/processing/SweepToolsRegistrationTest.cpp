/*
 * Checks how three sweep tools are registered with the ultrasound plug-in, and how the wireframe
 * algorithm starts out. The first test looks rows up by id in a USAlgorithmFactory and compares
 * their positions in its full list. The second builds a small synthetic sweep, reads the settings
 * back through Properties, runs the algorithm and then creates it again through createCompatible.
 */
#include "sdk/core/Properties.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/SweepWireframeAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace Velkaron::US {
namespace {

// Merging, the mesh and the wireframe in the plug-in's registry: ids, menu paths, no attributes
// and their places in the order of the menus.
TEST(SweepToolsRegistration, RowsInTheirPlaces) {
  USAlgorithmFactory factory;
  const auto* labels = factory.algorithmDescriptor("US.LabelCompounding");
  const auto* merge = factory.algorithmDescriptor("US.MergeSweeps");
  const auto* scan = factory.algorithmDescriptor("US.ScanConversion");
  const auto* motion = factory.algorithmDescriptor("US.SweepMotion");
  const auto* wireframe = factory.algorithmDescriptor("US.SweepWireframe");
  const auto* detection = factory.algorithmDescriptor("US.GeometryDetection");
  const auto* detection3d = factory.algorithmDescriptor("US.Geometry3DDetection");
  const auto* mesh = factory.algorithmDescriptor("US.SweepToMesh");
  const auto* reslicing = factory.algorithmDescriptor("US.VolumeReslicing");
  // Stops the test here if an id is unknown, since the lines below dereference these pointers.
  ASSERT_TRUE(labels && merge && scan && motion && wireframe && detection && detection3d && mesh && reslicing);
  EXPECT_EQ(merge->menuPath, "Ultrasound;Merge Sweeps");
  EXPECT_EQ(wireframe->menuPath, "Ultrasound;Advanced;Sweep 3D Wireframe");
  EXPECT_EQ(mesh->menuPath, "Ultrasound;Advanced;Sweep to Mesh");
  for (const auto* row : {merge, wireframe, mesh})
    EXPECT_EQ(row->attributes.value(), 0u) << row->id;
  const auto all = factory.algorithmDescriptors();
  // Searches by address, not by id, so the list must hold the same descriptor objects that the
  // lookups by id returned.
  const auto at = [&](const AlgorithmFactory::Descriptor* d) { return std::find(all.begin(), all.end(), d); };
  // Only relative order is checked: other rows may stand between the two of a pair.
  EXPECT_LT(at(labels), at(merge));
  EXPECT_LT(at(merge), at(scan));
  EXPECT_LT(at(motion), at(wireframe));
  EXPECT_LT(at(wireframe), at(detection));
  EXPECT_LT(at(detection3d), at(mesh));
  EXPECT_LT(at(mesh), at(reslicing));
}

TEST(SweepWireframeAlgorithmTest, SettingsWithTheirKeysLabelsAndRange) {
  Testing::SyntheticSweepSpec spec;
  // Seven frames with the same pose; the upper limit of "Minimum skip" expected below is 6, which
  // is 7 - 1.
  spec.poses.assign(7, Eigen::Matrix4d::Identity());
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  SweepWireframeAlgorithm algorithm(sweep.get());
  EXPECT_EQ(algorithm.sweep(), sweep.get());
  // Read before configureDefaults runs further down, because that call overwrites the colour set
  // at construction.
  Properties written;
  algorithm.configuration(&written);
  EXPECT_EQ(written.param<int>("Minimum skip"), 4);
  EXPECT_EQ(written.paramAttribute("Minimum skip", "min"), "0");
  EXPECT_EQ(written.paramAttribute("Minimum skip", "max"), "6");
  EXPECT_EQ(written.param<Eigen::Vector4d>("Color"), Eigen::Vector4d(1, 0, 1, 1));
  EXPECT_EQ(written.paramAttribute("Color", "type"), "reduced");
  EXPECT_TRUE(written.param<bool>("connectSlices"));
  EXPECT_EQ(written.paramAttribute("connectSlices", "label"), "Connect Slices");
  EXPECT_EQ(written.param<float>("lineWidth"), 1.0f);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  // A successful run hands out no data.
  EXPECT_TRUE(algorithm.takeOutput().empty());
  // The colour's registered default is all zero; only the constructor made it magenta.
  algorithm.configureDefaults();
  EXPECT_EQ(algorithm.color.value(), Eigen::Vector4d::Zero());

  Algorithm* created = nullptr;
  EXPECT_TRUE(SweepWireframeAlgorithm::createCompatible(DataList{sweep.get()}, &created));
  ASSERT_NE(created, nullptr);
  // The cast relies on the check above having created a wireframe algorithm; the test owns it and
  // deletes it below.
  EXPECT_EQ(static_cast<SweepWireframeAlgorithm*>(created)->sweep(), sweep.get());
  delete created;
  // Two sweeps are refused even though each alone is accepted; with a null second argument the
  // call only asks about compatibility.
  EXPECT_FALSE(SweepWireframeAlgorithm::createCompatible(DataList{sweep.get(), sweep.get()}, nullptr));
}

}  // namespace
}  // namespace Velkaron::US
