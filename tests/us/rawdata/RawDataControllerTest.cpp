#include "tests/support/gui/GuiTest.h"
#include "tests/us/rawdata/RawDataTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/Controller.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/GlTextOverlay.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/InteractiveOverlay.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/Manipulator.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/CompatibleLabelMap.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "sdk/core/ResourceRepository.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/rawdata/RawDataController.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

/// Stands in for the other plug-in's segmentation panel: accepts an image and a label map.
class StandInSegmentationPanel : public Algorithm {
public:
  static inline int created = 0;
  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (data.size() != 2 || !data.getImage(Data::Kind::Any, Data::Modality::Label))
      return false;
    if (out) {
      *out = new StandInSegmentationPanel();
      ++created;
    }
    return true;
  }
  void compute() override { setStatus(Success); }
};

/// A B-mode set of `frames` frames with two raw prescan sets of `rawFrames` frames.
std::unique_ptr<SharedImageSet> twoRawSetScene(int frames = 1, int rawFrames = 1) {
  auto bmode = bmodeSet(sectorInPixels(), frames);
  rawComponentOf(*bmode).addRawData(rawPrescanSet("Raw 1", sectorInPixels(), rawFrames), RawDataComponent::Raw);
  rawComponentOf(*bmode).addRawData(rawPrescanSet("Raw 2", sectorInPixels(), rawFrames), RawDataComponent::Raw);
  return bmode;
}

/// Label 1 in the block of pixels 60..99 x 40..79 of the first frame (inside the sector fan).
void drawLabelBlockInFan(SharedImageSet& labels) {
  auto& pixels = static_cast<TypedImage<unsigned char>&>(*labels.mem(0));
  for (int y = 40; y < 80; ++y)
    for (int x = 60; x < 100; ++x)
      pixels.at(x, y) = 1;
}

/// A label map of `image` with the label block, 0 elsewhere.
std::unique_ptr<SharedImageSet> labelBlockInFan(const SharedImageSet& image) {
  std::unique_ptr<SharedImageSet> labels = Seg::createCompatibleLabelMap(image);
  labels->setName("Labels");
  drawLabelBlockInFan(*labels);
  return labels;
}

/// Label 1 is drawn red, mixed half and half over grey: red well above green and blue.
bool isLabelColour(const QColor& colour) {
  return colour.red() > colour.green() + 80 && colour.red() > colour.blue() + 80;
}
bool isGrey(const QColor& colour) { return colour.red() == colour.green() && colour.green() == colour.blue(); }

/// The colour a frame view draws at the centre of frame pixel (x, y) of a B-mode frame.
QColor colourAtFramePixel(ImageView2D& view, const QImage& image, int x, int y) {
  const ImageDescriptor frame = bmodeFrameDescriptor();
  const Eigen::Vector3d millimetres((x + 0.5 - frame.width() / 2.0) * 0.3, (y + 0.5 - frame.height() / 2.0) * 0.3, 0);
  const Eigen::Vector3d window = view.viewState().project(millimetres);
  return image.pixelColor(int(window.x()), int(window.y()));
}

int labelColouredPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      count += isLabelColour(image.pixelColor(x, y)) ? 1 : 0;
  return count;
}

class RawDataControllerTest : public Velkaron::Testing::GuiTest {
protected:
  // The conversions need the plug-in's shaders, as the plug-in's start-up provides them.
  static void SetUpTestSuite() {
    Velkaron::Testing::GuiTest::SetUpTestSuite();
    panelShaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(panelShaders().get());
  }
  static void TearDownTestSuite() { panelShaders().reset(); }
  static std::unique_ptr<Repository_VelkaronUS>& panelShaders() {
    static std::unique_ptr<Repository_VelkaronUS> repository;
    return repository;
  }

  void SetUp() override {
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
  }
  void TearDown() override {
    FactoryRegistry::instance().removeFactoriesOf(this);
    Velkaron::Testing::GuiTest::TearDown();
  }
  void installSegmentationPanel() {
    auto factory = std::make_unique<AlgorithmFactory>("AS");
    factory->registerAlgorithm<StandInSegmentationPanel>("SegmentationPanel", "Segmentation;Panel");
    FactoryRegistry::instance().addAlgorithmFactory(std::move(factory), this);
  }

  /// Adds `set`, selects it and opens the panel on it.
  RawDataController* open(MainWindowBase& window, std::unique_ptr<SharedImageSet> set) {
    Data* added = window.addData(std::move(set));
    window.setSelectedData({added});
    return dynamic_cast<RawDataController*>(window.openDataController("Ultrasound;Ultrasound Raw Data"));
  }

  static QTableWidget& table(RawDataController& panel) {
    return *panel.findChild<QTableWidget*>("tableWidgetData");
  }
  static bool checked(RawDataController& panel, int row, int column) {
    return table(panel).item(row, column)->checkState() == Qt::Checked;
  }
  static void setChecked(RawDataController& panel, int row, int column, bool on) {
    table(panel).item(row, column)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
  static SharedImageSet* shown(RawDataController& panel, int column) {
    const DataList& list = panel.visibleData(column);
    return list.empty() ? nullptr : dynamic_cast<SharedImageSet*>(list[0]);
  }
};

}  // namespace

// Rows and first checks; Raw of row 0 shows the B-mode set in raw layout and unchecks row 1,
// unchecking hides the raw view, checking again reuses the kept conversion; B-Mode of a raw
// row shows it rendered into B-mode layout.
TEST_F(RawDataControllerTest, RowsChecksAndTransitions) {
  MainWindowBase window;
  RawDataController* panel = open(window, twoRawSetScene());
  ASSERT_NE(panel, nullptr);
  SharedImageSet& bmode = panel->algorithm()->bmodeSet();
  ASSERT_EQ(table(*panel).rowCount(), 3);
  EXPECT_EQ(table(*panel).item(1, 2)->text(), "Raw 1");
  EXPECT_EQ(table(*panel).horizontalHeaderItem(0)->text(), "B-Mode");
  EXPECT_TRUE(checked(*panel, 0, 0));
  EXPECT_TRUE(checked(*panel, 1, 1));
  EXPECT_FALSE(checked(*panel, 2, 1));
  ASSERT_TRUE(panel->rawView());
  EXPECT_FALSE(panel->rawView()->isHidden());
  EXPECT_EQ(panel->rawView()->imageSet(), panel->algorithm()->rawSets()[0]);
  EXPECT_EQ(window.display()->views().size(), 2u);

  setChecked(*panel, 0, 1, true);
  SharedImageSet* bmodeInRaw = shown(*panel, 1);
  ASSERT_TRUE(bmodeInRaw);
  EXPECT_EQ(bmodeInRaw->name(), bmode.name() + " Raw");
  EXPECT_EQ(panel->rawView()->imageSet(), bmodeInRaw);
  EXPECT_FALSE(checked(*panel, 1, 1));
  EXPECT_EQ(panel->rawRow(), 0);

  setChecked(*panel, 0, 1, false);
  EXPECT_EQ(panel->rawRow(), -1);
  EXPECT_TRUE(panel->rawView()->isHidden());
  setChecked(*panel, 0, 1, true);
  EXPECT_EQ(shown(*panel, 1), bmodeInRaw);

  setChecked(*panel, 2, 0, true);
  ASSERT_TRUE(shown(*panel, 0));
  EXPECT_EQ(shown(*panel, 0)->name(), "Raw 2 Ren.");
  EXPECT_EQ(window.display()->view2D(0)->imageSet(), shown(*panel, 0));
  EXPECT_FALSE(checked(*panel, 0, 0));
  EXPECT_EQ(panel->bmodeRow(), 2);
}

// 100 B-mode frames and two raw sets of 11: focus 60 moves them to frames 6 and 5.
TEST_F(RawDataControllerTest, RawFramesFollowTheBModeFocus) {
  MainWindowBase window;
  RawDataController* panel = open(window, twoRawSetScene(100, 11));
  ASSERT_NE(panel, nullptr);
  panel->algorithm()->bmodeSet().setFocus(60);
  EXPECT_EQ(panel->algorithm()->rawSets()[0]->focus(), 6);
  EXPECT_EQ(panel->algorithm()->rawSets()[1]->focus(), 5);
}

// Exports of the selected rows in both layouts, added to the data model; export buttons follow
// the selection.
TEST_F(RawDataControllerTest, ExportsSelectedRowsInBothLayouts) {
  MainWindowBase window;
  RawDataController* panel = open(window, twoRawSetScene());
  ASSERT_NE(panel, nullptr);
  auto* exportBMode = panel->findChild<QPushButton*>("pushButtonExportSelectionBMode");
  auto* exportRaw = panel->findChild<QPushButton*>("pushButtonExportSelectionRaw");
  EXPECT_FALSE(exportBMode->isEnabled());
  table(*panel).selectRow(0);
  table(*panel).selectRow(1);
  EXPECT_TRUE(exportBMode->isEnabled());
  const size_t before = window.data().size();
  Data* bmode = &panel->algorithm()->bmodeSet();
  exportBMode->click();
  // The exports were selected as they joined the data model: back to the B-mode set.
  window.setSelectedData({bmode});
  table(*panel).selectRow(0);
  table(*panel).selectRow(1);
  exportRaw->click();
  const DataList all = window.data();
  ASSERT_EQ(all.size(), before + 4);
  std::vector<std::string> names;
  for (size_t i = before; i < all.size(); ++i)
    names.push_back(all[i]->name());
  EXPECT_EQ(names, (std::vector<std::string>{"B-mode", "Raw 1 Ren.", "B-mode Raw", "Raw 1"}));
  for (size_t i = before; i < all.size(); ++i)
    EXPECT_EQ(static_cast<SharedImageSet*>(all[i])->components().get<RawDataComponent>(), nullptr) << names[i - before];
}

// Without the segmentation panel the button is hidden. With it, Segment makes a label map,
// rebuilds the table with a checked "Segmentation" row, relabels the button and opens the
// panel on the image and the label map.
TEST_F(RawDataControllerTest, SegmentWithTheSegmentationPanel) {
  {
    MainWindowBase window;
    RawDataController* panel = open(window, twoRawSetScene());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->findChild<QPushButton*>("pushButtonSegment")->isHidden());
  }
  installSegmentationPanel();
  MainWindowBase window;
  RawDataController* panel = open(window, twoRawSetScene());
  ASSERT_NE(panel, nullptr);
  auto* segment = panel->findChild<QPushButton*>("pushButtonSegment");
  EXPECT_FALSE(segment->isHidden());
  const int createdBefore = StandInSegmentationPanel::created;
  segment->click();
  ASSERT_TRUE(panel->algorithm()->labelMap());
  EXPECT_EQ(panel->algorithm()->labelMap()->name(), "B-mode Segmentation");
  ASSERT_EQ(table(*panel).rowCount(), 4);
  EXPECT_EQ(table(*panel).item(3, 2)->text(), "Segmentation");
  EXPECT_TRUE(checked(*panel, 3, 1));
  EXPECT_TRUE(panel->isLabelInRaw());
  EXPECT_EQ(segment->text(), "Edit Segmentation");
  EXPECT_EQ(StandInSegmentationPanel::created, createdBefore + 1);
  EXPECT_TRUE(window.controller("AS.SegmentationPanel"));
  // The new label map is selected together with the B-mode set, and adding selects again after.
  ASSERT_EQ(window.selectedData().size(), 2u);
  EXPECT_EQ(window.selectedData()[0], &panel->algorithm()->bmodeSet());
  EXPECT_EQ(window.selectedData()[1], panel->algorithm()->labelMap());
  EXPECT_EQ(window.options() & MainWindowBase::SelectAddedData, MainWindowBase::SelectAddedData);
  // The raw view shows the label map in raw layout beside the raw set, and a label change
  // replaces that conversion.
  const DataList& raw = panel->visibleData(1);
  ASSERT_EQ(raw.size(), 2u);
  const Data* firstConversion = raw[1];
  EXPECT_EQ(firstConversion->name(), "B-mode Segmentation Raw");
  panel->onUpdateLabel();
  ASSERT_EQ(panel->visibleData(1).size(), 2u);
  EXPECT_NE(panel->visibleData(1)[1], firstConversion);
  // Labels drawn into the new map show over the image in both views.
  drawLabelBlockInFan(*panel->algorithm()->labelMap());
  panel->onUpdateLabel();
  ImageView2D& bmodeView = *window.display()->view2D(0);
  bmodeView.resize(160, 120);
  EXPECT_TRUE(isLabelColour(colourAtFramePixel(bmodeView, bmodeView.render(), 80, 60)));
  panel->rawView()->resize(160, 120);
  EXPECT_GT(labelColouredPixels(panel->rawView()->render()), 200);

  // Segment on a converted raw row: the image lives on in the data model.
  setChecked(*panel, 1, 0, true);
  Log::Capture capture;
  segment->click();
  EXPECT_EQ(StandInSegmentationPanel::created, createdBefore + 2);
  const DataList all = window.data();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](Data* d) { return d->name() == "Raw 1 Ren."; }));
}

// Without a main window: no Disable box, no Actions, the group titled "Raw Data"; the raw view
// joins the given display. A geometry the scan conversion cannot use logs the message.
TEST_F(RawDataControllerTest, LayoutWithoutAMainWindow) {
  auto bmode = twoRawSetScene();
  DisplayWidgetMulti display;
  RawDataController panel(DataList{bmode.get()});
  panel.setDisplay(&display);
  EXPECT_TRUE(panel.findChild<QCheckBox*>("checkBoxDisable")->isHidden());
  EXPECT_TRUE(panel.findChild<QGroupBox*>("groupBoxActions")->isHidden());
  EXPECT_EQ(panel.findChild<QGroupBox*>("groupBoxVisualization")->title(), "Raw Data");
  EXPECT_EQ(panel.objectName(), "RawDataController");
  EXPECT_EQ(display.views().size(), 2u);
  ASSERT_TRUE(panel.algorithm());

  auto linear = bmodeSet(
    FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, bmodeFrameDescriptor(), {80, 5}, 100, 100, 0, true));
  rawComponentOf(*linear).addRawData(rawPrescanSet("Raw", nullptr), RawDataComponent::Raw);
  RawDataController linearPanel(DataList{linear.get()});
  linearPanel.setDisplay(&display);
  Log::Capture capture;
  setChecked(linearPanel, 1, 0, true);
  EXPECT_EQ(capture.count(4, "US.RawDataController", "Cannot perform scan conversion."), 1u);
}

// Without a main window the B-mode set's "Landmarks" become point twins (without a source) at
// their raw-space positions; a set without stored points gets none and no points component.
TEST_F(RawDataControllerTest, LandmarksAreMirroredWithoutAMainWindow) {
  auto bmode = twoRawSetScene();
  const std::vector<Eigen::Vector3d> landmarks{{-2, 5, 0}, {3, 9, 0}};
  PointsOnImage& points = PointsOnImage::getOrCreate(*bmode, "Landmarks");
  for (const Eigen::Vector3d& p : landmarks)
    points.addImagePoint(p, 0);
  DisplayWidgetMulti display;
  RawDataController panel(DataList{bmode.get()});
  panel.setDisplay(&display);
  ASSERT_TRUE(panel.algorithm());
  ASSERT_EQ(panel.twins().size(), landmarks.size());
  for (size_t i = 0; i < landmarks.size(); ++i) {
    const auto& [source, twin] = panel.twins()[i];
    EXPECT_EQ(source, nullptr);
    const auto* point = dynamic_cast<const GlPoint*>(twin->object());
    ASSERT_TRUE(point);
    EXPECT_TRUE(point->points()[0].isApprox(panel.algorithm()->convert(landmarks[i], true))) << i;
    const auto& objects = panel.rawView()->interactiveObjects();
    EXPECT_NE(std::find(objects.begin(), objects.end(), twin.get()), objects.end());
  }

  auto plain = twoRawSetScene();
  RawDataController plainPanel(DataList{plain.get()});
  plainPanel.setDisplay(&display);
  EXPECT_TRUE(plainPanel.twins().empty());
  EXPECT_FALSE(plain->components().get<PointsStorageComponent>());
}

// The raw view is named by an overlay in its top-left corner tagged "View name".
TEST_F(RawDataControllerTest, RawViewCarriesItsName) {
  MainWindowBase window;
  RawDataController* panel = open(window, twoRawSetScene());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(InteractiveOverlay::viewName(*panel->rawView()), "Raw View");
  EXPECT_EQ(InteractiveOverlay::viewName(*window.display()->view2D(0)), "");
  const auto& objects = panel->rawView()->interactiveObjects();
  const auto name = std::find_if(objects.begin(), objects.end(),
                                 [](InteractiveObject* o) { return dynamic_cast<InteractiveOverlay*>(o); });
  ASSERT_NE(name, objects.end());
  const auto& overlay = static_cast<InteractiveOverlay*>(*name)->overlay();
  EXPECT_EQ(overlay.anchor(), GlTextOverlay::TopLeft);
  EXPECT_EQ(overlay.margins(), Eigen::Vector2i(5, 5));
  EXPECT_EQ(overlay.fontSize(), 13);
  EXPECT_TRUE(overlay.backdrop());
}

// Point-based annotations on the B-mode set get twins of their kind in the raw view, with their
// points mapped into raw space: those present when the panel opens and those added later; a
// point change moves the twin; removal drops it; annotations on other data are left alone.
TEST_F(RawDataControllerTest, AnnotationsAreMirroredIntoTheRawView) {
  MainWindowBase window;
  auto scene = twoRawSetScene();
  SharedImageSet* bmode = scene.get();
  auto other = bmodeSet(sectorInPixels());
  window.addData(std::move(other));
  AnnotationModel& annotations = window.annotationModel();
  auto* point = new GlPoint();
  point->setPoints({Eigen::Vector3d(-2, 5, 0)});
  annotations.add(std::make_unique<InteractiveObject>(point, nullptr, true), bmode);
  annotations.add(std::make_unique<InteractiveObject>(new GlPoint(), nullptr, true), window.data()[0]);

  RawDataController* panel = open(window, std::move(scene));
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->twins().size(), 1u);
  const auto& [source, twin] = panel->twins()[0];
  EXPECT_EQ(source, point);
  const auto& rawView = *panel->rawView();
  EXPECT_NE(std::find(rawView.interactiveObjects().begin(), rawView.interactiveObjects().end(), twin.get()),
            rawView.interactiveObjects().end());
  const auto* twinPoint = dynamic_cast<const GlPoint*>(twin->object());
  ASSERT_TRUE(twinPoint);
  EXPECT_TRUE(twinPoint->points()[0].isApprox(panel->algorithm()->convert(Eigen::Vector3d(-2, 5, 0), true)));
  point->setPoints({Eigen::Vector3d(3, 9, 0)});
  EXPECT_TRUE(twinPoint->points()[0].isApprox(panel->algorithm()->convert(Eigen::Vector3d(3, 9, 0), true)));

  auto* spline = new GlSpline();
  spline->setClosed(true);
  spline->setPoints({Eigen::Vector3d(0, 5, 0), Eigen::Vector3d(4, 8, 0), Eigen::Vector3d(-4, 8, 0)});
  InteractiveObject* splineObject = annotations.add(std::make_unique<InteractiveObject>(spline, nullptr, true), bmode);
  ASSERT_EQ(panel->twins().size(), 2u);
  const auto* twinSpline = dynamic_cast<const GlSpline*>(panel->twins()[1].second->object());
  ASSERT_TRUE(twinSpline);
  EXPECT_TRUE(twinSpline->closed());
  EXPECT_EQ(twinSpline->points().size(), 3u);
  EXPECT_FALSE(twinSpline->showHandles());
  EXPECT_TRUE(twinPoint->showHandles());
  auto* line = new GlLine();
  line->setPoints({Eigen::Vector3d(0, 5, 0), Eigen::Vector3d(4, 8, 0)});
  annotations.add(std::make_unique<InteractiveObject>(line, nullptr, true), bmode);
  ASSERT_EQ(panel->twins().size(), 3u);
  const auto* twinLine = dynamic_cast<const GlLine*>(panel->twins()[2].second->object());
  ASSERT_TRUE(twinLine);
  EXPECT_FALSE(twinLine->showHandles());

  annotations.remove(splineObject);
  ASSERT_EQ(panel->twins().size(), 2u);
  EXPECT_EQ(panel->twins()[0].first, point);
  EXPECT_EQ(panel->twins()[1].first, line);
}

// Closing the panel clears the B-mode view when it showed a conversion of the panel, and
// leaves it alone when it showed the B-mode set.
TEST_F(RawDataControllerTest, ClosingClearsTheBModeViewOfAConversion) {
  for (bool showRawRow : {false, true}) {
    SCOPED_TRACE(showRawRow ? "raw row in B-mode" : "B-mode row");
    MainWindowBase window;
    RawDataController* panel = open(window, twoRawSetScene());
    ASSERT_NE(panel, nullptr);
    SharedImageSet* bmode = &panel->algorithm()->bmodeSet();
    if (showRawRow)
      setChecked(*panel, 1, 0, true);
    ImageView2D* view = window.display()->view2D(0);
    ASSERT_NE(view->imageSet(), nullptr);
    EXPECT_EQ(view->imageSet() == bmode, !showRawRow);
    window.closeController(panel);
    EXPECT_EQ(view->imageSet(), showRawRow ? nullptr : bmode);
  }
}

// Hiding the B-mode set unchecks its "B-Mode" box and disables Segment; showing it checks the
// box again. Disable drops the algorithm and empties the table; enabling brings them back.
TEST_F(RawDataControllerTest, VisibilityAndDisable) {
  MainWindowBase window;
  RawDataController* panel = open(window, twoRawSetScene());
  ASSERT_NE(panel, nullptr);
  Data* bmode = &panel->algorithm()->bmodeSet();
  auto* segment = panel->findChild<QPushButton*>("pushButtonSegment");
  window.setDataVisible(bmode, false);
  EXPECT_FALSE(checked(*panel, 0, 0));
  EXPECT_EQ(panel->bmodeRow(), -1);
  EXPECT_FALSE(segment->isEnabled());
  window.setDataVisible(bmode, true);
  EXPECT_TRUE(checked(*panel, 0, 0));
  EXPECT_EQ(panel->bmodeRow(), 0);
  EXPECT_TRUE(segment->isEnabled());

  auto* disable = panel->findChild<QCheckBox*>("checkBoxDisable");
  disable->setChecked(true);
  EXPECT_EQ(panel->algorithm(), nullptr);
  EXPECT_EQ(table(*panel).rowCount(), 0);
  EXPECT_TRUE(panel->rawView()->isHidden());
  EXPECT_FALSE(panel->findChild<QGroupBox*>("groupBoxVisualization")->isEnabled());
  disable->setChecked(false);
  ASSERT_NE(panel->algorithm(), nullptr);
  EXPECT_EQ(table(*panel).rowCount(), 3);
}

// A label map selected beside the B-mode set is drawn over the image in the B-mode view and,
// converted into raw layout, over the raw set in the raw view; a raw row shown in B-mode
// keeps it over the conversion.
TEST_F(RawDataControllerTest, LabelMapIsDrawnOverTheImagesOfBothViews) {
  MainWindowBase window;
  Data* bmode = window.addData(twoRawSetScene());
  Data* labels = window.addData(labelBlockInFan(static_cast<SharedImageSet&>(*bmode)));
  window.setSelectedData({bmode, labels});
  auto* panel = dynamic_cast<RawDataController*>(window.openDataController("Ultrasound;Ultrasound Raw Data"));
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->algorithm()->labelMap(), labels);
  ImageView2D& bmodeView = *window.display()->view2D(0);
  bmodeView.resize(160, 120);
  panel->rawView()->resize(160, 120);

  const auto expectLabelOverFrame = [&](const char* shown) {
    SCOPED_TRACE(shown);
    const QImage image = bmodeView.render();
    EXPECT_TRUE(isLabelColour(colourAtFramePixel(bmodeView, image, 80, 60))) << "inside the label block";
    EXPECT_TRUE(isLabelColour(colourAtFramePixel(bmodeView, image, 62, 78)));
    EXPECT_FALSE(isLabelColour(colourAtFramePixel(bmodeView, image, 80, 90))) << "label 0 lets the frame show";
    EXPECT_FALSE(isLabelColour(colourAtFramePixel(bmodeView, image, 50, 60)));
  };
  ASSERT_EQ(panel->visibleData(0).size(), 2u);
  EXPECT_EQ(panel->visibleData(0)[1], labels);
  expectLabelOverFrame("B-mode set");
  EXPECT_TRUE(isGrey(colourAtFramePixel(bmodeView, bmodeView.render(), 80, 90)));

  const DataList raw = panel->visibleData(1);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], panel->algorithm()->rawSets()[0]);
  EXPECT_EQ(raw[1]->name(), "Labels Raw");
  const QImage rawImage = panel->rawView()->render();
  const int coloured = labelColouredPixels(rawImage);
  EXPECT_GT(coloured, 200) << "the block in raw layout";
  EXPECT_LT(coloured, rawImage.width() * rawImage.height() / 2) << "label 0 lets the raw set show";
  setChecked(*panel, 3, 1, false);
  EXPECT_EQ(labelColouredPixels(panel->rawView()->render()), 0) << "unchecked: the raw set alone";

  setChecked(*panel, 1, 0, true);
  ASSERT_EQ(panel->visibleData(0).size(), 2u);
  EXPECT_EQ(panel->visibleData(0)[0]->name(), "Raw 1 Ren.");
  EXPECT_EQ(panel->visibleData(0)[1], labels);
  expectLabelOverFrame("raw set rendered in B-mode layout");
}

// A B-mode view the panel gave a conversion follows the main window's selection again once
// the panel rebuilds for other data, and after the panel is closed.
TEST_F(RawDataControllerTest, BModeViewFollowsTheSelectionAgain) {
  MainWindowBase window;
  Data* other = window.addData(patternedRawSet<float>("Plain", 1, 20, 10));
  RawDataController* panel = open(window, twoRawSetScene());
  ASSERT_NE(panel, nullptr);
  Data* bmode = &panel->algorithm()->bmodeSet();
  ImageView2D& view = *window.display()->view2D(0);

  setChecked(*panel, 1, 0, true);
  ASSERT_TRUE(view.hasOwnData());
  window.setSelectedData({other});
  EXPECT_EQ(panel->algorithm(), nullptr);
  EXPECT_FALSE(view.hasOwnData());
  EXPECT_EQ(view.imageSet(), other);
  window.setSelectedData({bmode});
  ASSERT_NE(panel->algorithm(), nullptr);
  EXPECT_EQ(view.imageSet(), bmode);

  setChecked(*panel, 1, 0, true);
  EXPECT_NE(view.imageSet(), bmode);
  window.closeController(panel);
  EXPECT_EQ(view.imageSet(), nullptr) << "the panel's conversion is cleared";
  window.setSelectedData({other});
  EXPECT_EQ(view.imageSet(), other);
}
