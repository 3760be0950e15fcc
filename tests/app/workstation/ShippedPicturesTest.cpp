// The pictures of the user's guide (docs/*.png, made by scripts/screenshot) show what the
// window shows: every view of a picture holds an image, neither one colour (a white or black
// frame view) nor squeezed to a strip, a 3D view holds all it shows, cut nowhere by its edge,
// and a panel shows its content whole, cut by none of its edges (half a row of buttons where the
// picture ends), as its fields their numbers ("0.99376801787..." cut by the field's right edge)
// and its tables their rows (rows 1 to 5 of six above a scroll bar). The screenshot tool records
// each view's rectangle and kind (PNG text "views"), where each panel shows its content
// ("panels"), its text fields their text ("fields") and its tables their rows ("tables"); the
// check reads only the picture's own pixels there.
#include "tests/support/TestHelpers.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

/// Pictures to be made again by whoever changes what they show (the registration panels, the
/// simulations and the CT phantom they run on); until then they are not judged. A picture made
/// again leaves the list: the test says so.
const std::set<std::string> kAwaitingRegeneration = {};

/// Figures that are not windows of the workstation (no views to judge): the bone model's points
/// over recorded frames, drawn by its validation.
const std::set<std::string> kFigures = {"bone-segmentation-recorded.png"};

struct ViewContent {
  double litFraction = 0.0;  ///< of the pixels brighter than the black background
  double spread = 0.0;       ///< standard deviation of their grey values
};

/// What a view shows besides its black background.
ViewContent contentOf(const QImage& picture, const QRect& view) {
  double count = 0.0, sum = 0.0, squares = 0.0;
  for (int y = view.top(); y <= view.bottom(); ++y)
    for (int x = view.left(); x <= view.right(); ++x) {
      const int grey = qGray(picture.pixel(x, y));
      if (grey <= 8)
        continue;
      count += 1.0;
      sum += grey;
      squares += double(grey) * grey;
    }
  ViewContent content;
  content.litFraction = count / (double(view.width()) * view.height());
  if (count > 0.0)
    content.spread = std::sqrt(std::max(0.0, squares / count - (sum / count) * (sum / count)));
  return content;
}

/// The share of the pixels on the rectangle's outermost ring that are lit: what a view shows
/// runs out of it there.
double litBorderFraction(const QImage& picture, const QRect& view) {
  int lit = 0, ring = 0;
  const auto count = [&](int x, int y) {
    ++ring;
    lit += qGray(picture.pixel(x, y)) > 8;
  };
  for (int x = view.left(); x <= view.right(); ++x) {
    count(x, view.top());
    count(x, view.bottom());
  }
  for (int y = view.top() + 1; y < view.bottom(); ++y) {
    count(view.left(), y);
    count(view.right(), y);
  }
  return ring > 0 ? double(lit) / ring : 0.0;
}

/// The edges of a rectangle, one row or column of pixels each, by name.
struct Edge {
  const char* name;
  QPoint from, step;
  int length;
};
std::vector<Edge> edgesOf(const QRect& r) {
  return {{"top", r.topLeft(), {1, 0}, r.width()},
          {"bottom", r.bottomLeft(), {1, 0}, r.width()},
          {"left", r.topLeft(), {0, 1}, r.height()},
          {"right", r.topRight(), {0, 1}, r.height()}};
}

/// The share of an edge's pixels that differ from its commonest colour: where a panel's
/// content runs out of the panel, widgets cross its edge; where it fits, the edge is background.
double crossedFraction(const QImage& picture, const Edge& edge) {
  std::map<QRgb, int> colours;
  for (int i = 0; i < edge.length; ++i)
    ++colours[picture.pixel(edge.from + i * edge.step)];
  int commonest = 0;
  for (const auto& [colour, count] : colours)
    commonest = std::max(commonest, count);
  return edge.length > 0 ? double(edge.length - commonest) / edge.length : 0.0;
}

/// The rectangles of a picture's text `key` ("x y width height" separated by ';'), within the picture.
std::vector<QRect> rectanglesOf(const QImage& picture, const char* key) {
  std::vector<QRect> rectangles;
  for (const QString& entry : picture.text(key).split(';', Qt::SkipEmptyParts)) {
    const QStringList n = entry.split(' ');
    if (n.size() >= 4)
      rectangles.push_back(QRect(n[0].toInt(), n[1].toInt(), n[2].toInt(), n[3].toInt()).intersected(picture.rect()));
  }
  return rectangles;
}

}  // namespace

TEST(ShippedPicturesTest, EveryViewOfEveryPictureShowsAnImage) {
  const fs::path docs = fs::path(Velkaron::Test::buildPath("DOCS_FOLDER"));
  int judged = 0;
  for (const auto& entry : fs::directory_iterator(docs)) {
    if (entry.path().extension() != ".png")
      continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const QImage picture(QString::fromStdString(entry.path().string()));
    ASSERT_FALSE(picture.isNull());
    const QString views = picture.text("views");
    if (kFigures.count(name))
      continue;
    if (kAwaitingRegeneration.count(name)) {
      EXPECT_TRUE(views.isEmpty()) << "made again with its views: take it off the list";
      continue;
    }
    if (views.isEmpty()) {
      ADD_FAILURE() << "made without its views: run scripts/screenshot for it";
      continue;
    }
    for (const QString& view : views.split(';')) {
      const QStringList numbers = view.split(' ');
      ASSERT_TRUE(numbers.size() == 4 || (numbers.size() == 5 && numbers[4] == "3d")) << view.toStdString();
      const QRect rect = QRect(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), numbers[3].toInt())
                           .intersected(picture.rect());
      SCOPED_TRACE(view.toStdString());
      EXPECT_GE(std::min(rect.width(), rect.height()), 120) << "a view squeezed to a strip";
      if (rect.isEmpty())
        continue;
      const ViewContent content = contentOf(picture, rect);
      EXPECT_GT(content.litFraction, 0.001) << "a blank view";
      EXPECT_GT(content.spread, 4.0) << "a view of one colour";
      if (numbers.size() == 5) {
        EXPECT_LT(litBorderFraction(picture, rect), 0.01) << "a 3D view that cuts what it shows at its edge";
      }
    }
    if (!picture.textKeys().contains("panels"))
      ADD_FAILURE() << "made without its panels: run scripts/screenshot for it";
    for (const QRect& panel : rectanglesOf(picture, "panels")) {
      SCOPED_TRACE("panel at " + std::to_string(panel.x()) + " " + std::to_string(panel.y()));
      for (const Edge& edge : edgesOf(panel))
        EXPECT_LT(crossedFraction(picture, edge), 0.01) << "a panel whose content runs out of it at its " << edge.name
                                                        << " edge";
    }
    if (!picture.textKeys().contains("fields") || !picture.textKeys().contains("tables"))
      ADD_FAILURE() << "made without its fields and tables: run scripts/screenshot for it";
    for (const QRect& field : rectanglesOf(picture, "fields")) {
      SCOPED_TRACE("field at " + std::to_string(field.x()) + " " + std::to_string(field.y()));
      EXPECT_LT(crossedFraction(picture, edgesOf(field)[3]), 0.01) << "a field whose text runs out of it";
    }
    for (const QRect& table : rectanglesOf(picture, "tables")) {
      SCOPED_TRACE("table at " + std::to_string(table.x()) + " " + std::to_string(table.y()));
      EXPECT_LT(crossedFraction(picture, edgesOf(table)[1]), 0.01) << "a table whose rows run out of it";
    }
    ++judged;
  }
  EXPECT_GT(judged, 0);
}
