/*
 * Drives the acoustic parameters editor and the synthetic sweep panel through their Qt widgets and
 * checks what reaches the algorithms and label maps behind them. In the editor tests the algorithm
 * holds a working model that edits change at once, while the label map gets its own model only on
 * assigning. In the sweep tests a main window owns the label map and opens the panel through
 * factories, which must be registered before the panel is opened. Log captures and dialog
 * responders take the place of the user, so a refusal can be checked by its text.
 */
#include "us/simulation/SetAcousticParameterController.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "sdk/lib/SharedImage.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Spline.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointBasedAnnotationManipulator.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <fmt/format.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// Every voxel is 1, whatever labels are named, so names like -2 or 4 exist here without a voxel
// that carries them. Only the label component decides which labels the editor tests see.
std::unique_ptr<SharedImageSet> labelMap(std::initializer_list<std::pair<int, const char*>> named) {
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Label);
  auto image = std::make_unique<TypedImage<uint8_t>>(8, 8, 4);
  image->fill(1);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  // The pointer is a plain view: the component belongs to the set and goes with it when the set is
  // returned.
  auto* labels = set->components().getOrCreate<LabelDataComponent>();
  for (const auto& [value, name] : named)
    labels->setLabel(value, name);
  return set;
}

// Joins an algorithm and its panel for one label map. The label map is taken by reference and
// edited later on, so it has to be declared before the Editor in a test.
struct Editor {
  explicit Editor(SharedImageSet& labels) : algorithm(labels), panel(&algorithm) { panel.init(); }
  template <typename W>
  W* control(const char* name) {
    // Qt matches object name and widget type together and gives null if either differs, so the
    // strings used in the tests must be the names set in the form.
    return panel.findChild<W*>(name);
  }
  // The index is a row of the list, not a label value: with labels -2, 1 and 4, row 2 is label 4.
  void select(int index) { control<QComboBox>("labelIndexSelector")->setCurrentIndex(index); }
  // Returns a copy, which lets a test keep the state before an edit and compare it afterwards. The
  // label must have an entry, because the optional is dereferenced unchecked.
  AcousticTissueParameters entry(int label) const { return *algorithm.workingComponent().acousticParameters(label); }

  // Declared before the panel because the panel's constructor takes its address; members are
  // destroyed in reverse, so the algorithm also outlives the panel.
  SetAcousticParametersAlgorithm algorithm;
  SetAcousticParameterController panel;
};

class AcousticPropertiesEditor : public Testing::GuiTest {};

TEST_F(AcousticPropertiesEditor, ListsLabelsAndStoresEveryEdit) {
  auto labels = labelMap({{-2, "Outside"}, {1, "Liver"}, {4, "Water"}});
  Editor editor(*labels);
  auto* list = editor.control<QComboBox>("labelIndexSelector");
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->itemText(1), "1: Liver");
  // The rows are the media 0 to 17 in order, so a row index is also the number of the medium.
  // Other tests rely on this when they pass a cast Medium to setCurrentIndex.
  EXPECT_EQ(editor.control<QComboBox>("mediumEnumSelector")->count(), 18);
  EXPECT_EQ(editor.control<QComboBox>("mediumEnumSelector")->itemText(17), "Air");
  EXPECT_EQ(editor.panel.windowTitle(), "Form");

  // Showing Water changes none of its values: the fields hold them whole and show them to six
  // significant digits, unpadded.
  editor.select(2);
  EXPECT_EQ(editor.panel.getCurrentLabelIndex(), 4);
  const AcousticTissueParameters water(Medium::Water);
  EXPECT_EQ(editor.entry(4).impedance, water.impedance);
  EXPECT_EQ(editor.entry(4).speedOfSound, 1492.0f);
  // The value is compared unrounded while the text is shortened: water's impedance is stored as
  // 148155.59375 and shown as 148156. A spin box that rounded its value to the shown digits would
  // write the rounded number back into the model.
  EXPECT_EQ(editor.control<QDoubleSpinBox>("impedanceValueEdit")->value(), double(water.impedance));
  EXPECT_EQ(editor.control<QDoubleSpinBox>("impedanceValueEdit")->text(), "148156");
  EXPECT_EQ(editor.control<QDoubleSpinBox>("speedOfSoundValueEdit")->text(), "1492");
  EXPECT_EQ(editor.control<QDoubleSpinBox>("attenuationValueEdit")->text(), "0.02");

  // 0.125 and 1480.5 have exact float forms, so the comparisons after the conversion from double
  // need no tolerance.
  editor.control<QDoubleSpinBox>("attenuationValueEdit")->setValue(0.125);
  EXPECT_EQ(editor.entry(4).attenuation, 0.125f);
  editor.control<QDoubleSpinBox>("speedOfSoundValueEdit")->setValue(1480.5);
  EXPECT_EQ(editor.entry(4).speedOfSound, 1480.5f);
  EXPECT_EQ(editor.entry(4).name, "Water");

  // A negative label is listed but nothing acts on it.
  editor.select(0);
  EXPECT_EQ(editor.panel.getCurrentLabelIndex(), -2);
  // Taken after the label is selected and before the edits, so the last check covers every field
  // that either the spin box or the button could have changed.
  const AcousticTissueParameters outside = editor.entry(-2);
  editor.control<QDoubleSpinBox>("speedOfSoundValueEdit")->setValue(99.0);
  // Calling the signal function emits it; Q_EMIT in the other tests expands to nothing and only
  // marks the call for the reader.
  editor.control<QPushButton>("defaultValuesButton")->pressed();
  EXPECT_EQ(editor.entry(-2), outside);
}

// With a single label its row is current from the start, so no selection is needed before the
// edits.
TEST_F(AcousticPropertiesEditor, MediumChangesAloneUntilDefaultsAreAsked) {
  auto labels = labelMap({{1, "Liver"}});
  Editor editor(*labels);
  editor.control<QComboBox>("mediumEnumSelector")->setCurrentIndex(static_cast<int>(Medium::Lung));
  // The expected entry is Liver's full default set with the medium alone exchanged: name "Liver"
  // and speed 1540 stay although the medium is now Lung.
  AcousticTissueParameters liver(Medium::Liver);
  liver.medium = Medium::Lung;
  EXPECT_EQ(editor.entry(1), liver);
  Q_EMIT editor.control<QPushButton>("defaultValuesButton")->pressed();
  // Equality includes the name, so asking for defaults replaces the whole entry: its name turns
  // from "Liver" into "Lung" along with speed, impedance and attenuation.
  EXPECT_EQ(editor.entry(1), AcousticTissueParameters(Medium::Lung));
  EXPECT_EQ(editor.control<QDoubleSpinBox>("speedOfSoundValueEdit")->value(), 1300.0);
  // The field holds the float widened to double, which is not the double literal 0.64, hence the
  // cast in the expected value.
  EXPECT_EQ(editor.control<QDoubleSpinBox>("attenuationValueEdit")->value(), double(0.64f));
}

// Gives connect() a receiver to bind to; the lambda passed in the test does the counting.
struct ChangeCounter : SignalReceiver {
  int count = 0;
};

// Assign creates the label map's model once; assigning again unchanged says nothing; changes of
// the map's model flow back into the editor.
TEST_F(AcousticPropertiesEditor, AssignWritesTheModelOntoTheLabelMap) {
  auto labels = labelMap({{1, "Liver"}, {2, "Bone"}});
  Editor editor(*labels);
  // Opening the editor must leave the label map untouched; its model appears only with the first
  // assign.
  EXPECT_EQ(labels->components().get<AcousticParametersDataComponent>(), nullptr);
  Q_EMIT editor.control<QPushButton>("assigPushButton")->pressed();
  auto* own = labels->components().get<AcousticParametersDataComponent>();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own, editor.algorithm.workingComponent());
  ChangeCounter changes;
  // Connected after the first assign, so the count starts at zero with the model already in place
  // and shows only what the second assign emits.
  own->signalChanged.connect(&changes, [&] { ++changes.count; });
  Q_EMIT editor.control<QPushButton>("assigPushButton")->pressed();
  EXPECT_EQ(changes.count, 0);

  // This edit goes to the label map's model directly, past the panel, and is then read through the
  // editor's working model. It works on a copy, since a change is only announced when it is handed
  // back through the setter.
  AcousticTissueParameters bone = *own->acousticParameters(2);
  bone.speedOfSound = 3000.0f;
  own->setAcousticParameters(2, bone);
  EXPECT_EQ(editor.entry(2).speedOfSound, 3000.0f);

  // A new editor on the map starts from the map's model, not from the names.
  Editor second(*labels);
  // Bone's default speed is 3600, so 3000 can only have come from the model on the map.
  EXPECT_EQ(second.entry(2).speedOfSound, 3000.0f);
}

// Assigning says what it set, label by label; a medium given alone changes nothing else, and
// the values it kept from the former medium are named beside the new medium's own.
TEST_F(AcousticPropertiesEditor, AssignSaysWhatItSetAndWhichValuesItKept) {
  auto labels = labelMap({{1, "Liver"}, {2, "Bone"}});
  SetAcousticParametersAlgorithm algorithm(*labels);
  // The first run puts the name-based defaults on the label map. It happens before the capture
  // starts, so that the second run reports differences from a known state and nothing else is in
  // the log.
  algorithm.compute();
  Properties configuration;
  // Only medium and speed are given. The two keys left out are what makes impedance and
  // attenuation count as kept from before.
  configuration.addSubProperties("Label_1")->setParam("ultrasoundMedium", static_cast<int>(Medium::Kidney));
  configuration.subProperties("Label_1")->setParam("SoundSpeed_m_s", 1560.0);
  algorithm.configure(&configuration);
  Log::Capture capture;
  algorithm.compute();
  const AcousticTissueParameters liver(Medium::Liver), kidney(Medium::Kidney);
  const auto said = capture.entries();
  ASSERT_EQ(said.size(), 1u) << "label 2 did not change";
  EXPECT_EQ(said[0].level, Log::Info);
  // The numbers are printed with six significant digits: Liver's impedance 163239.984375 reads
  // 163240 beside Kidney's own 106000. Attenuation is listed too, although both media have 0.2, so
  // a kept value is named even where it equals the new medium's.
  EXPECT_EQ(said[0].message,
            fmt::format("Label 1 \"Liver\": medium Kidney (was Liver), speed of sound 1560 m/s (was {:g}); kept from "
                        "before: impedance {:g} g/(cm^2 s) (Kidney's own: {:g}), attenuation {:g} dB/(MHz cm) "
                        "(Kidney's own: {:g})",
                        liver.speedOfSound, liver.impedance, kidney.impedance, liver.attenuation, kidney.attenuation));
  EXPECT_EQ(labels->components().get<AcousticParametersDataComponent>()->acousticParameters(1)->impedance,
            liver.impedance);
}

// Compatibility depends on modality and content together: the same named labels are accepted as a
// label map and refused once the modality is CT.
TEST_F(AcousticPropertiesEditor, TakesLabelMapsWithNamedOrUnnamedLabels) {
  auto labels = labelMap({{1, "Liver"}});
  EXPECT_TRUE(SetAcousticParametersAlgorithm::createCompatible(DataList({labels.get()}), nullptr));
  labels->setModality(Data::Modality::CT);
  EXPECT_FALSE(SetAcousticParametersAlgorithm::createCompatible(DataList({labels.get()}), nullptr));
  // This set has neither label names nor an image, so there is nothing to derive labels from. The
  // volume further down also lacks names but has voxels, and is accepted.
  SharedImageSet unnamed;
  unnamed.setModality(Data::Modality::Label);
  EXPECT_FALSE(SetAcousticParametersAlgorithm::createCompatible(DataList({&unnamed}), nullptr));
  Log::Capture capture;
  // The constructor does not refuse such a set by throwing; it logs the error once, which is why
  // the capture is opened first.
  SetAcousticParametersAlgorithm algorithm(unnamed);
  EXPECT_EQ(capture.count(Log::Error, "", "sharedImageSet doe not contain LabelDataComponent"), 1u);
  // A panel without an algorithm has to survive both construction and init(), leaving one logged
  // error.
  SetAcousticParameterController panel(nullptr);
  panel.init();
  EXPECT_EQ(capture.count(Log::Error, "", "calling constructor with nullptr argument"), 1u);

  // A label volume read from an .mha names no labels: each value it holds is a label
  // "Label <value>", which the user then gives a medium.
  auto image = std::make_unique<TypedImage<uint8_t>>(4, 4, 2);
  // One voxel becomes 3 and the others stay 0, so the volume holds two values and the model must
  // have two entries, for labels 0 and 3.
  image->at(1, 1, 1) = 3;
  SharedImageSet fromFile;
  fromFile.add(std::make_shared<SharedImage>(std::move(image)));
  ASSERT_TRUE(SetAcousticParametersAlgorithm::createCompatible(DataList({&fromFile}), nullptr));
  SetAcousticParametersAlgorithm onFile(fromFile);
  onFile.compute();
  const auto* model = fromFile.components().get<AcousticParametersDataComponent>();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->acousticParameters().size(), 2u);
  ASSERT_TRUE(model->acousticParameters(3).has_value());
  EXPECT_EQ(model->acousticParameters(3)->name, "Label 3");
}

// Runs the sweep panel inside a real main window, because its buttons work on the window's views
// and annotations.
class SyntheticSweepPanel : public Testing::GuiTest {
protected:
  void SetUp() override {
    // The fixture passes itself as the owner of both factories, which is the key TearDown uses to
    // remove them again. Without that they would stay in the global registry for later tests.
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<USAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    window = std::make_unique<MainWindowBase>();
    // The window takes over the label map; reference is a plain pointer to it and is valid only
    // while the window holds the data.
    reference = window->addData(labelMap({{0, "Air"}, {1, "Liver"}}));
    window->setSelectedData({reference});
  }
  void TearDown() override {
    // The window goes first, since the panel and algorithm it opened were made by the factories
    // removed next.
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    Testing::GuiTest::TearDown();
  }
  // Throws instead of using ASSERT, because a fatal assertion can only be used in a function that
  // returns void. The panel is reached by reference and must not be deleted by the test.
  SyntheticUltrasoundSweepController& open() {
    auto* panel = dynamic_cast<SyntheticUltrasoundSweepController*>(window->openAlgorithm("US.SyntheticUltrasoundSweep"));
    if (!panel)
      throw std::runtime_error("no synthetic sweep panel");
    return *panel;
  }
  // Returns the first button with exactly this text, or null if there is none.
  QPushButton* button(QWidget& panel, const QString& text) {
    for (QPushButton* candidate : panel.findChildren<QPushButton*>())
      if (candidate->text() == text)
        return candidate;
    return nullptr;
  }
  // Counts only annotations attached to the reference data whose drawn object is a GlSpline: the
  // cast gives null for other kinds, which adds 0.
  size_t splineAnnotations() const {
    size_t count = 0;
    for (InteractiveObject* object : window->annotationModel().getAnnotations(reference, true))
      count += dynamic_cast<GlSpline*>(object->object()) != nullptr;
    return count;
  }

  std::unique_ptr<MainWindowBase> window;
  Data* reference = nullptr;
  // A failed compute reports in a message box: answered here, never shown.
  Dialogs::ScopedResponder quiet{[](const Dialogs::Request&) { return std::nullopt; }};
};

// Pressing a button twice leaves one annotation of that role, ready for its points; its curve
// is the algorithm's; computing before any point is placed is refused.
TEST_F(SyntheticSweepPanel, SplineButtonsMakeOneAnnotationPerRole) {
  SyntheticUltrasoundSweepController& panel = open();
  auto* algorithm = static_cast<SyntheticUltrasoundSweepAlgorithm*>(panel.algorithm());
  // The spline buttons refuse to work if no view shows the reference data, so this is checked
  // before the clicks.
  ASSERT_FALSE(window->display()->dataViews(reference).empty());
  QPushButton* center = button(panel, "Add center spline");
  QPushButton* direction = button(panel, "Add direction spline");
  ASSERT_NE(center, nullptr);
  ASSERT_NE(direction, nullptr);
  center->click();
  center->click();
  EXPECT_EQ(splineAnnotations(), 1u);
  ASSERT_NE(panel.transducerSplineAnnotation(), nullptr);
  GlSpline* transducer = panel.transducerSplineAnnotation()->typedObject();
  EXPECT_EQ(transducer->name(), "Transducer Spline");
  EXPECT_EQ(panel.transducerSplineAnnotation()->typedManipulator()->mode(), PointBasedAnnotationManipulator::Create);
  // Both sides are the same spline object, not equal copies. That is why points set on the
  // annotation later reach the algorithm without another click.
  EXPECT_EQ(algorithm->getTransducerSpline(), transducer->spline());

  direction->click();
  EXPECT_EQ(splineAnnotations(), 2u);
  Log::Capture capture;
  panel.runAlgorithm();
  EXPECT_EQ(algorithm->status(), Algorithm::InvalidInput);  // no points placed yet

  // Two points give the transducer a path from x = -10 to 10 at y = -10, and a single point on the
  // far side, at y = 10, is enough for the direction.
  transducer->setPoints({Eigen::Vector3d(-10, -10, 0), Eigen::Vector3d(10, -10, 0)});
  panel.directionSplineAnnotation()->typedObject()->setPoints({Eigen::Vector3d(0, 10, 0)});
  EXPECT_EQ(panel.runAlgorithm(), Algorithm::Success);

  // The user deletes the annotation: the algorithm no longer reads its spline.
  window->annotationModel().remove(panel.transducerSplineAnnotation());
  window->setSelectedData({reference});  // the new sweep took the views
  EXPECT_EQ(algorithm->getTransducerSpline(), nullptr);
  center->click();  // a new one, without touching the deleted one
  // The direction spline from before and the new center spline make two; the removed one is no
  // longer counted.
  EXPECT_EQ(splineAnnotations(), 2u);
}

TEST_F(SyntheticSweepPanel, ReferenceDataNotShownRefusesTheSpline) {
  SyntheticUltrasoundSweepController& panel = open();
  // Hiding the data and emptying the display together make sure that no view shows the reference
  // when the button is clicked.
  window->setDataVisible(reference, false);
  window->display()->setData({});
  std::vector<Dialogs::Request> asked;
  // Takes over from the fixture's quiet responder and records each request. It is declared after
  // the vector it captures by reference, so it is destroyed first.
  Dialogs::ScopedResponder responder([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    asked.push_back(request);
    return std::nullopt;
  });
  Log::Capture capture;
  button(panel, "Add direction spline")->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, Dialogs::Kind::Information);
  EXPECT_EQ(asked[0].title, "Add annotation");
  EXPECT_EQ(asked[0].text, "Cannot add annotation to data set. The image is not displayed in any of the views.");
  EXPECT_EQ(capture.count(Log::Warning, "", "The label volume is not displayed in any of the views."), 1u);
  // The refusal must come before anything is made: no annotation on the data and none remembered
  // by the panel.
  EXPECT_EQ(splineAnnotations(), 0u);
  EXPECT_EQ(panel.directionSplineAnnotation(), nullptr);
}

// Spline annotations already on the data, under the names of either form, serve at once.
TEST_F(SyntheticSweepPanel, ExistingSplineAnnotationsAreUsed) {
  for (const auto& [name, points] :
       {std::pair<const char*, std::vector<Eigen::Vector3d>>{"SplineCenter", {{0, 0, 0}, {40, 0, 0}}},
        std::pair<const char*, std::vector<Eigen::Vector3d>>{"SplineDirection", {{0, 0, 20}, {40, 0, 20}}}}) {
    // These names differ from the "Transducer Spline" the panel gives its own annotation, so the
    // panel has to recognise them as well. The two curves run parallel along x, 20 apart in z.
    auto* spline = new GlSpline();
    spline->setName(name);
    spline->setPoints(points);
    window->annotationModel().add(std::make_unique<InteractiveObject>(spline, nullptr, true), reference);
  }
  SyntheticUltrasoundSweepController& panel = open();
  EXPECT_EQ(panel.runAlgorithm(), Algorithm::Success);
  // The sweep ran on the found splines, but the accessor stays null because it reports only an
  // annotation the panel made itself.
  EXPECT_EQ(panel.transducerSplineAnnotation(), nullptr);
  window->setSelectedData({reference});  // the new sweep took the views
  button(panel, "Add center spline")->click();  // a second one: the existing is not the panel's
  // Two existing splines plus the one just added; the click did not reuse "SplineCenter".
  EXPECT_EQ(splineAnnotations(), 3u);
}

}  // namespace
}  // namespace Velkaron::US
