/*
 * Checks the registration of an ultrasound volume to a CT by way of a map for each, on a synthetic
 * phantom whose right pose is known exactly. The tests move the ultrasound matrix or hand in bad
 * maps and models, call compute(), then read the status, the matrix and the cost from evaluate().
 * compute() writes its result into the ultrasound set it was given, so a test that needs an
 * unregistered volume builds its own.
 */
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"

#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/core/Log.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/core/ResourceRepository.h"
#include "tests/support/FolderTest.h"
#include "tests/support/ResourceBounds.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

namespace Velkaron::US {
namespace {

using Testing::PhantomPair;
using Testing::translationMatrix;

/// The phantom's anatomy (blob and ramps) as an ultrasound volume of 60 x 50 x 40 mm of 1 mm
/// voxels about (0, -20, 0), as compounding a sweep over it would give.
std::unique_ptr<SharedImageSet> ultrasoundVolumeOfPhantom() {
  // Each voxel is sampled at its place about the volume's own centre plus `centre`, so the anatomy
  // lines up with the phantom only under a matrix that translates by that same vector.
  auto image = std::make_unique<TypedImage<float>>(60, 50, 40);
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  const Eigen::Vector3d centre(0, -20, 0);
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 60; ++x)
        image->at(x, y, z) = static_cast<float>(
            PhantomPair::value(centre + image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(DataModality::Ultrasound);
  set->setName("compounded sweep");
  // Must repeat `centre`: this matrix is the ground truth the shift test compares with, and
  // changing one of the two alone would build an error into it.
  set->setMatrix(translationMatrix(0, -20, 0));
  return set;
}

/// A penalty that counts its calls and scales nothing.
class CountingPenalty : public ErrorFunction {
public:
  // One zero error, together with penalize() returning its value unchanged, leaves the cost as it
  // was, so counting cannot influence the registration.
  void evaluateError(std::vector<double>& errors) override { errors = {0.0}; }
  double penalize(double value, const std::vector<double>&) override {
    ++calls;
    return value;
  }
  int calls = 0;
};

TEST(RegistrationFromPredictionMapTest, RecoversAKnownShiftOfThePhantomWithinTwoMillimetres) {
  auto pair = Testing::makePhantomPair();
  for (bool translationOnly : {true, false}) {
    SCOPED_TRACE(translationOnly ? "translation only" : "rigid");
    // Built anew for each pass because compute() changes its matrix; the CT is shared by both
    // passes.
    auto ultrasound = ultrasoundVolumeOfPhantom();
    const Eigen::Matrix4d truth = ultrasound->matrix();
    // Multiplied from the left, so the shift is along world axes. Its length is sqrt(16 + 9 + 25),
    // about 7.1 mm, well beyond the 2 mm allowed afterwards.
    ultrasound->setMatrix(translationMatrix(4, -3, 5) * truth);
    RegistrationFromPredictionMapAlgorithm registration(ultrasound.get(), pair.volume.get(), nullptr, nullptr);
    registration.setTranslationOnly(translationOnly);
    CountingPenalty penalty;
    registration.setPenalty(&penalty);
    // Has to come before compute(): it is the cost at the shifted pose, the baseline for the later
    // comparison.
    const double before = registration.evaluate(0, nullptr, nullptr);
    registration.compute();
    ASSERT_EQ(registration.status(), 0);
    const Eigen::Matrix4d found = ultrasound->matrix();
    // Only the translation column is compared, in the rigid pass too.
    EXPECT_LT((found.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm(), 2.0) << found;
    EXPECT_LT(registration.evaluate(0, nullptr, nullptr), before) << "the cost at the found pose is lower";
    EXPECT_GT(penalty.calls, registration.evaluations() / 2) << "the cost passes through the penalty";

    // The output is taken before the last evaluate(), which shows that the cost can still be
    // computed once the maps have been handed to the caller.
    OwningDataList maps = registration.takeOutput();
    ASSERT_EQ(maps.size(), 2u) << "the ultrasound and the volume map";
    EXPECT_LT(registration.evaluate(0, nullptr, nullptr), 0.5) << "the maps stay with the registration";
  }
}

TEST(RegistrationFromPredictionMapTest, RefusesWhatItCannotRegister) {
  auto pair = Testing::makePhantomPair();
  auto ultrasound = ultrasoundVolumeOfPhantom();

  // Far apart, the maps never overlap.
  ultrasound->setMatrix(translationMatrix(900, 0, 0));
  RegistrationFromPredictionMapAlgorithm apart(ultrasound.get(), pair.volume.get(), nullptr, nullptr);
  apart.compute();
  EXPECT_EQ(apart.status(), Algorithm::Error);

  // A map that does not fit its volume, and a model that does not exist.
  auto wrongMap = Testing::volumeOfExtent(Eigen::Vector3d(10, 10, 10), DataModality::None);
  // The ultrasound still stands 900 mm away, which alone ends in Error, so InvalidInput shows that
  // the map's fit is judged before the overlap.
  RegistrationFromPredictionMapAlgorithm misfit(ultrasound.get(), pair.volume.get(), wrongMap.get(), nullptr);
  misfit.compute();
  EXPECT_EQ(misfit.status(), Algorithm::InvalidInput);
  RegistrationFromPredictionMapAlgorithm noModel(ultrasound.get(), pair.volume.get(), nullptr, nullptr);
  noModel.volumeModel.setValue("no/such/model.yaml");
  noModel.compute();
  EXPECT_EQ(noModel.status(), Algorithm::Error);

  // The factory test: an ultrasound volume and a CT volume, nothing else.
  EXPECT_TRUE(RegistrationFromPredictionMapAlgorithm::createCompatible(
      DataList{ultrasound.get(), pair.volume.get()}, nullptr));
  EXPECT_FALSE(RegistrationFromPredictionMapAlgorithm::createCompatible(DataList{pair.volume.get()}, nullptr));
  // A sweep in place of the compounded volume is turned down, though both hold ultrasound.
  EXPECT_FALSE(RegistrationFromPredictionMapAlgorithm::createCompatible(
      DataList{pair.sweep.get(), pair.volume.get()}, nullptr));
}

class PredictionMapHostileModels : public Velkaron::Test::FolderTest {
protected:
  PredictionMapHostileModels() : FolderTest("prediction_map_hostile") {}
};

TEST_F(PredictionMapHostileModels, EveryBadModelFileEndsInOneErrorWithBoundedMemory) {
  auto pair = Testing::makePhantomPair();
  auto ultrasound = ultrasoundVolumeOfPhantom();
  const std::string shipped = RegistrationFromPredictionMapAlgorithm::defaultVolumeModel;
  const std::optional<std::string> model = Resource::queryText("Models/US-PredictionMap/volume/model.pt");
  // Half of the model must still be a substantial file, so that truncated.pt tests a cut model and
  // not an empty one.
  ASSERT_TRUE(model && model->size() > 100u);
  Velkaron::Test::writeTextFile(path("model.pt"), *model);
  Velkaron::Test::writeTextFile(path("truncated.pt"), model->substr(0, model->size() / 2));
  Velkaron::Test::writeTextFile(path("truncated.yaml"), "engine: torch\nmodel_file: truncated.pt\n");
  Velkaron::Test::writeTextFile(path("cut.yaml"), "engine: tor");
  // Names the intact model, which leaves the NaN scale as the only thing wrong.
  Velkaron::Test::writeTextFile(path("nan.yaml"), "engine: torch\nmodel_file: " + path("model.pt") +
                                                      "\nnormalization: unit\nscale: .nan\n");
  // The name alone is 4 MiB (4 x 1,048,576 characters).
  Velkaron::Test::writeTextFile(path("huge.yaml"), "engine: torch\nname: " + std::string(4u << 20, 'a') + "\n");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // loader that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(path("fifo.yaml").c_str(), 0600), 0);
  // A model of the wrong kind: the fixed shadow filter answers 2D frames, not volumes.
  const std::string bone = "Models/US-Bone/FixedShadowFilter/model.yaml";

  // libtorch itself is loaded with the first model; that is not the hostile files' doing. The
  // bone model runs (and fails) on the whole CT, real work that comes after the bounds.
  ASSERT_TRUE(ML::MachineLearningModel::create(shipped, ML::PredictionOutput::Image));
  // Optional so that the measurement can end inside the loop, before the bone model runs.
  std::optional<Velkaron::Test::ResourceBounds> bounds(std::in_place);
  // The bone model has to stay last: its turn checks and ends the bounds, so a file listed after
  // it would run unmeasured.
  for (const std::string& config :
       {path("truncated.yaml"), path("cut.yaml"), path("nan.yaml"), path("huge.yaml"), path("fifo.yaml"), bone}) {
    if (config == bone) {
      bounds->expectWithin(4u << 20);
      bounds.reset();
    }
    SCOPED_TRACE(config);
    RegistrationFromPredictionMapAlgorithm registration(ultrasound.get(), pair.volume.get(), nullptr, nullptr);
    registration.volumeModel.setValue(config);
    // Starts after the setup, so the counts below cover this run alone.
    Log::Capture log;
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Error);
    // Also guards back() below against an empty log.
    ASSERT_EQ(log.count(Log::Error), 1u);
    EXPECT_EQ(log.entries().back().message.find('\n'), std::string::npos) << "one line";
    // With the count of one above, this proves that the single error is this message and that no
    // second one from a lower layer accompanies it.
    EXPECT_EQ(log.count(Log::Error, RegistrationFromPredictionMapAlgorithm::logCategory, "Cannot predict the maps"),
              1u);
  }
}

TEST(RegistrationFromPredictionMapTest, MapsOfNoNumbersDoNotRegister) {
  auto pair = Testing::makePhantomPair();
  auto ultrasound = ultrasoundVolumeOfPhantom();
  auto nanMap = std::make_unique<TypedImage<float>>(120, 100, 80);
  nanMap->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  nanMap->fill(std::numeric_limits<float>::quiet_NaN());
  SharedImageSet volumeMap;
  // The registration gets a plain pointer to this set, which is declared first and so outlives it.
  volumeMap.add(std::make_shared<SharedImage>(std::move(nanMap)));
  const Eigen::Matrix4d before = ultrasound->matrix();
  RegistrationFromPredictionMapAlgorithm registration(ultrasound.get(), pair.volume.get(), nullptr, &volumeMap);
  registration.compute();
  // Error and not InvalidInput: the map passes the fit check, and it is its values that stop the
  // run.
  EXPECT_EQ(registration.status(), Algorithm::Error);
  EXPECT_EQ(ultrasound->matrix(), before) << "nothing moved";
  // Comparisons with NaN are false, so a NaN cost could not be ranked against another pose; a
  // finite worst value can.
  EXPECT_EQ(registration.evaluate(0, nullptr, nullptr), 2.0) << "the worst cost, not NaN";
}

}  // namespace
}  // namespace Velkaron::US
