/*
 * Checks how GEMSParams walks a tree of nested private sequences and reads named, typed parameters
 * from its nodes. The fixture writes movie groups, movies and simplex movies into a data set; the
 * root node over it hands out children one after another until null. Parameter items carry ids,
 * and the dictionary of the movie group gives them their names, also for the levels below it. The
 * tests cover plain lookups, odd items and dictionaries, and a complete walk.
 */
#include "us/dicom/GEMSParams.h"

#include "sdk/core/Log.h"
#include "us/dicom/MovieTreeTags.h"
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

namespace Velkaron::Dicom {
namespace {

using Test::MovieTree::Movie;
using Test::MovieTree::MovieGroup;
using Test::MovieTree::Param;
using Test::MovieTree::SimplexMovie;

/// The first movie group's node of a data set with the given groups.
struct MovieTreeReading {
  // Must stay declared before root, which keeps working on this object through its address. A copy
  // of the struct would have a root that was given the address of the other data set.
  DcmDataset dataset;
  GEMSParams root{&dataset};
  // The tree is added after root has been constructed, so root must look for its children when
  // asked, not in its constructor.
  explicit MovieTreeReading(const std::vector<MovieGroup>& groups) { Velkaron::Test::MovieTree::addMovieTree(dataset, groups); }
};

TEST(GEMSParams, TypedLookupsReadTheValueElementOfTheirType) {
  MovieGroup group;
  group.movies = {Movie{{Param::flag("LeftRight", true), Param::real("DepthEnd", 0.16), Param::integer("#txBeams", 64),
                         Param::count("SampleSize", 2), Param::text("SampleType", "Tissue"),
                         Param::ints("GridSize", {256, 64, 0}), Param::angles("VectorAngles", {-0.5, 0.5}),
                         Param::origin("Origin", {0.0, -0.012})},
                        {}}};
  MovieTreeReading reading({group});
  GEMSParams* movie = reading.root.nextMovieGroup()->nextMovie();
  ASSERT_NE(movie, nullptr);

  bool flag = false;
  double depth = 0;
  int beams = 0, sampleSize = 0;
  std::string type;
  std::vector<int> grid;
  std::vector<double> angles, origin;
  // For bool and double the output type is enough to pick the value element. The other calls name
  // the tag, since one output type can belong to several elements: an int may be signed or
  // unsigned, a vector of doubles angles or a position.
  EXPECT_TRUE(movie->param("LeftRight", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(movie->param("DepthEnd", depth));
  EXPECT_DOUBLE_EQ(depth, 0.16);
  EXPECT_TRUE(movie->param("#txBeams", MovieTreeTags::kSignedValue, beams));
  EXPECT_EQ(beams, 64);
  EXPECT_TRUE(movie->param("SampleSize", MovieTreeTags::kUnsignedValue, sampleSize));
  EXPECT_EQ(sampleSize, 2);
  EXPECT_TRUE(movie->param("SampleType", MovieTreeTags::kTextValue, type));
  EXPECT_EQ(type, "Tissue");
  EXPECT_TRUE(movie->param("GridSize", MovieTreeTags::kIntVectorValue, grid));
  EXPECT_EQ(grid, (std::vector<int>{256, 64, 0}));
  EXPECT_TRUE(movie->param("VectorAngles", MovieTreeTags::kAngleVectorValue, angles));
  EXPECT_EQ(angles, (std::vector<double>{-0.5, 0.5}));
  EXPECT_TRUE(movie->param("Origin", MovieTreeTags::kPositionVectorValue, origin));
  EXPECT_EQ(origin, (std::vector<double>{0.0, -0.012}));

  // A missing name or a value element of another tag: false, the output untouched.
  double untouched = 7.5;
  EXPECT_FALSE(movie->param("Missing", untouched));
  EXPECT_FALSE(movie->param("LeftRight", untouched));  // a boolean has no (7FE1,1052)
  EXPECT_EQ(untouched, 7.5);
}

TEST(GEMSParams, OddParameterItemsAndDictionaries) {
  MovieGroup group;
  // The group's parameters are numbered from 100, so "Kept" has id 100 and the extra dictionary
  // entry below renames it.
  group.params = {Param::real("Kept", 1.0), Param::real("Twice", 1.0), Param::real("Twice", 2.0)};
  group.extraDictionary = {{12, "Truncated"}, {100, "Kept again"}};  // a later entry of id 100 wins
  MovieTreeReading reading({group});
  DcmItem* groupItem = nullptr;
  ASSERT_TRUE(reading.dataset.findAndGetSequenceItem(MovieTreeTags::kMovieGroups, groupItem, 0).good());
  const Param two = Param::real("Two", 2.0);
  Velkaron::Test::MovieTree::addParameterItem(*groupItem, MovieTreeTags::kMovieGroupParameters, 12.9, Param::real("", 5.0));
  // These two items share id 12 with the one above but have two and four elements. If either were
  // accepted, being later it would replace 5.0 by 2.0.
  Velkaron::Test::MovieTree::addParameterItem(*groupItem, MovieTreeTags::kMovieGroupParameters, 12, two, 2);
  Velkaron::Test::MovieTree::addParameterItem(*groupItem, MovieTreeTags::kMovieGroupParameters, 12, two, 4);

  Log::Capture log;
  GEMSParams* node = reading.root.nextMovieGroup();
  ASSERT_NE(node, nullptr);
  // The names come sorted, not in file order, and "Twice" appears once although two items carry
  // it.
  EXPECT_EQ(node->parameterNames(), (std::vector<std::string>{"Kept again", "Truncated", "Twice"}));
  double value = 0;
  EXPECT_TRUE(node->param("Truncated", value)) << "an id of 12.9 is looked up as 12";
  EXPECT_EQ(value, 5.0);
  EXPECT_TRUE(node->param("Twice", value));
  EXPECT_EQ(value, 2.0) << "the later item of a name wins";
  EXPECT_EQ(log.count(-1, "US.DicomGE"), 0) << "items of two or four elements are skipped silently";
}

TEST(GEMSParams, WithoutDictionaryNoParametersAndWithAnEmptyOneEveryParameterIsUnknown) {
  MovieGroup without;
  // Leaves out the dictionary but still writes the parameter, which then has an id and no name.
  without.withDictionary = false;
  without.params = {Param::real("Width", 0.04)};
  {
    // The inner scope ends this reading and its log capture before the second part starts its own.
    MovieTreeReading reading({without});
    Log::Capture log;
    EXPECT_TRUE(reading.root.nextMovieGroup()->parameterNames().empty());
    EXPECT_EQ(log.count(-1, "US.DicomGE"), 0);
  }
  MovieTreeReading reading({without});
  DcmItem* groupItem = nullptr;
  ASSERT_TRUE(reading.dataset.findAndGetSequenceItem(MovieTreeTags::kMovieGroups, groupItem, 0).good());
  // Adds a dictionary sequence without items. The group item takes ownership of it, so it is not
  // deleted here.
  groupItem->insert(new DcmSequenceOfItems(DcmTag(0x7FE1, 0x1070, EVR_SQ)));
  Log::Capture log;
  EXPECT_TRUE(reading.root.nextMovieGroup()->parameterNames().empty());
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE"), 1);
  // With a dictionary present the id is looked up and missed, which is reported with id and value;
  // without one, above, nothing is logged.
  EXPECT_EQ(log.count(Log::Warning, "US.DicomGE", "Unknown parameter 100: 0.04"), 1);
}

TEST(GEMSParams, WalksGroupsMoviesAndSimplexMoviesWithTheGroupsDictionary) {
  MovieGroup first;
  // Neither the movies nor the simplex movies are given a dictionary here, so their names resolve
  // only if the group's is passed down.
  first.movies = {Movie{{Param::text("Name", "movie 0")},
                        {SimplexMovie{{Param::real("Width", 0.01)}, {}, {}},
                         SimplexMovie{{Param::real("Width", 0.02)}, {}, {}}}},
                  Movie{{Param::text("Name", "movie 1")}, {}}};
  MovieGroup second;
  second.params = {Param::text("Group", "second")};
  MovieTreeReading reading({first, second});

  std::vector<std::string> walk;
  // Each call moves its parent on to the next child, so the loops need no index. The second group
  // has no movies, and its inner loop ends at once.
  while (GEMSParams* group = reading.root.nextMovieGroup()) {
    std::string text;
    // The first group has no such parameter, so text stays empty and the entry is "group 0"; the
    // second gives "group 1second".
    group->param("Group", MovieTreeTags::kTextValue, text);
    walk.push_back("group " + std::to_string(reading.root.childIndex()) + text);
    while (GEMSParams* movie = group->nextMovie()) {
      movie->param("Name", MovieTreeTags::kTextValue, text);
      walk.push_back(text);
      while (GEMSParams* simplex = movie->nextSimplexMovie()) {
        double width = 0;
        simplex->param("Width", width);
        // childIndex() is the zero-based position of the child handed out last, and std::to_string
        // prints six decimals, so 0.01 becomes "0.010000".
        walk.push_back("simplex " + std::to_string(movie->childIndex()) + " " + std::to_string(width));
      }
    }
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"group 0", "movie 0", "simplex 0 0.010000", "simplex 1 0.020000",
                                            "movie 1", "group 1second"}));
  EXPECT_EQ(reading.root.nextMovieGroup(), nullptr) << "past the end stays null";
  // Asked a second time because reaching the end must not restart the walk at the first group.
  EXPECT_EQ(reading.root.nextMovieGroup(), nullptr);
}

}  // namespace
}  // namespace Velkaron::Dicom
