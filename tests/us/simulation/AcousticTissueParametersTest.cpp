/*
 * Checks the plain value types of the simulation: the acoustic defaults of each medium, the
 * speckle defaults, and the pair of both. All of them compare exactly, field by field and without
 * tolerance, so a changed default shows up here even if it differs by a single float step.
 */
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/SimulationMedium.h"
#include "us/simulation/SimulationParameters.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// The medium is a plain int so that rows can also hold numbers that are no medium, such as 18 and
// -3.
struct MediumRow {
  int medium;
  const char* name;
  float speed;
  float impedance;
  float attenuation;
};

// The reference table of the media, every value as the exact float the system stores.
TEST(AcousticTissueParameters, DefaultsOfEveryMediumAreTheReferenceTable) {
  const MediumRow rows[] = {
    {0, "Undefined Medium", 0.0f, 0.0f, 0.0f},   {1, "Background", 1540.0f, 150000.0f, 0.2f},
    {2, "Lung", 1300.0f, 143000.0f, 0.64f},       {3, "Fat", 1470.0f, 132300.0f, 0.48f},
    {4, "Water", 1492.0f, 148155.59375f, 0.02f},  {5, "CSF", 1515.0f, 152000.0f, 0.002f},
    {6, "Kidney", 1540.0f, 106000.0f, 0.2f},      {7, "Blood", 1492.0f, 158151.984375f, 0.02f},
    {8, "Muscle", 1568.0f, 166208.0f, 1.09f},     {9, "Grey Matter", 1590.0f, 165360.0f, 0.54f},
    {10, "White Matter", 1530.0f, 159120.0f, 0.54f}, {11, "Liver", 1540.0f, 163239.984375f, 0.2f},
    {12, "Soft Tissue", 1540.0f, 163000.0f, 0.54f},  {13, "Bone", 3600.0f, 612000.0f, 7.8f},
    {14, "Skull", 3600.0f, 612000.0f, 7.8f},         {15, "Vessel", 1540.0f, 163239.984375f, 0.5f},
    {16, "Brain Tumor", 1540.0f, 164065.359375f, 0.7f}, {17, "Air", 345.0f, 41.400002f, 1.64f},
    {18, "Undefined Medium", 0.0f, 0.0f, 0.0f},  {-3, "Undefined Medium", 0.0f, 0.0f, 0.0f},
  };
  for (const MediumRow& row : rows) {
    SCOPED_TRACE(row.medium);
    const AcousticTissueParameters tissue{static_cast<Medium>(row.medium)};
    // A number that is no medium gets the name and zeros of "Undefined Medium" but keeps its own
    // number: 18 stays 18 and is not turned into 0.
    EXPECT_EQ(static_cast<int>(tissue.medium), row.medium);
    EXPECT_EQ(tissue.name, row.name);
    EXPECT_EQ(tissue.speedOfSound, row.speed);
    EXPECT_EQ(tissue.impedance, row.impedance);
    EXPECT_EQ(tissue.attenuation, row.attenuation);
  }
}

TEST(AcousticTissueParameters, EqualityComparesEveryField) {
  const AcousticTissueParameters liver(Medium::Liver, "Liver", 1540.0f, 163239.984375f, 0.2f);
  EXPECT_EQ(AcousticTissueParameters(Medium::Liver), liver);
  EXPECT_NE(AcousticTissueParameters(Medium::Liver, "liver", 1540.0f, 163239.984375f, 0.2f), liver);
  // 163240 is the next float above 163239.984375, 1/64 away, so this fails as soon as equality
  // allows a tolerance.
  EXPECT_NE(AcousticTissueParameters(Medium::Liver, "Liver", 1540.0f, 163240.0f, 0.2f), liver);
  EXPECT_NE(AcousticTissueParameters(Medium::Vessel, "Liver", 1540.0f, 163239.984375f, 0.2f), liver);
  // Construction and medium 0 differ in the name only; media 0 and 18 differ in the medium.
  EXPECT_EQ(AcousticTissueParameters().name, "");
  EXPECT_NE(AcousticTissueParameters(), AcousticTissueParameters(Medium::UndefinedMedium));
  EXPECT_NE(AcousticTissueParameters(Medium(0)), AcousticTissueParameters(Medium(18)));
  // Bone and Skull share every default but medium and name.
  AcousticTissueParameters skull(Medium::Skull);
  // Setting the two differing fields by hand and comparing whole entries covers speed, impedance
  // and attenuation at once.
  skull.medium = Medium::Bone;
  skull.name = "Bone";
  EXPECT_EQ(skull, AcousticTissueParameters(Medium::Bone));
  // The impedance given is kept, not derived from the speed.
  EXPECT_EQ(AcousticTissueParameters(Medium::Water, "w", 1.0f, 7.0f, 0.0f).impedance, 7.0f);
}

TEST(SimulationParameters, SpeckleDefaultsCoverMediaTwoToSixteen) {
  const SimulationParameters zero(0.0f, 0.0f, 0.0f);
  // Takes both edges of the range with speckle values: 1 and 17 lie just outside 2 to 16, while -1
  // and 18 are no media at all. All must give zeros.
  for (const int medium : {-1, 0, 1, 17, 18})
    EXPECT_EQ(SimulationParameters(static_cast<Medium>(medium)), zero) << medium;
  EXPECT_EQ(SimulationParameters(Medium::Vessel), SimulationParameters(0.9f, 0.65f, 0.24f));
  EXPECT_EQ(SimulationParameters(Medium::Lung), SimulationParameters(0.5f, 0.5f, 0.0f));
  EXPECT_EQ(SimulationParameters(Medium::CSF), SimulationParameters(0.05f, 0.01f, 0.0f));
  EXPECT_EQ(SimulationParameters(Medium::Bone), SimulationParameters(Medium::Skull));
  EXPECT_EQ(SimulationParameters(Medium::Bone), SimulationParameters(0.78f, 0.56f, 0.1f));
  EXPECT_EQ(SimulationParameters(Medium::BrainTumor), SimulationParameters(0.8f, 0.5f, 0.0f));
  // Differing in one of the three values is enough to make two sets unequal.
  EXPECT_NE(SimulationParameters(Medium::Liver), SimulationParameters(0.49f, 0.4f, 0.1f));

  SimulationMedium water{AcousticTissueParameters(Medium::Water), SimulationParameters(Medium::Water)};
  // Water's speckle defaults equal default constructed ones, so empty braces can stand for them
  // here.
  EXPECT_EQ(water, (SimulationMedium{AcousticTissueParameters(Medium::Water), {}}));
  EXPECT_EQ(SimulationMedium(), (SimulationMedium{AcousticTissueParameters(), SimulationParameters()}));
  // Changes only the speckle half, which shows that comparing the pair looks beyond the tissue
  // values.
  water.simulationParameters.s0 = 0.5f;
  EXPECT_NE(water, (SimulationMedium{AcousticTissueParameters(Medium::Water), {}}));
}

}  // namespace
}  // namespace Velkaron::US
