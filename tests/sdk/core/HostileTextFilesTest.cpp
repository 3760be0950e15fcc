// Property XML as a hostile file may be: special files are refused before they are opened,
// large files at a limit, and blocks with very many parameters or attributes are read in
// time proportional to their size.
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/support/ResourceBounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Velkaron;
using ::testing::HasSubstr;
using Velkaron::Test::ResourceBounds;
namespace fs = std::filesystem;

namespace HostileTextFilesTest {

// The folder is made once, by the initialiser of the static path on the first call. The process id
// in its name keeps test processes that run at the same time apart, and remove_all clears what an
// earlier process with the same id may have left.
fs::path folder() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("velkaron-hostile-xml-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return path;
}

std::string write(const std::string& name, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller gets the path to read. An existing file of that name is replaced, which lets the
  // cases below reuse big.xml.
  std::ofstream((folder() / name).string(), std::ios::binary) << text;
  return (folder() / name).string();
}

/// A block with `count` parameters, each with `attributes` attributes of its own.
std::string manyParameters(int count, int attributes) {
  std::string text = "<block name=\"big\">\n";
  for (int i = 0; i < count; ++i) {
    text += "<param name=\"p" + std::to_string(i) + "\" value=\"" + std::to_string(i) + "\"";
    // Without attributes the parameter closes itself, so the text grows by one element per
    // parameter and nothing is nested.
    if (attributes == 0) {
      text += "/>\n";
      continue;
    }
    text += ">";
    for (int a = 0; a < attributes; ++a)
      text += "<attribute name=\"a" + std::to_string(a) + "\" value=\"v\"/>";
    text += "</param>\n";
  }
  return text + "</block>\n";
}

// The attributes are child elements of the block, not XML attributes of its opening tag, so each
// element carries just a name and a value however large the count. The value repeats the index:
// a99999 holds 99999.
std::string manyBlockAttributes(int count) {
  std::string text = "<block name=\"big\">\n";
  for (int i = 0; i < count; ++i)
    text += "<attribute name=\"a" + std::to_string(i) + "\" value=\"" + std::to_string(i) + "\"/>\n";
  return text + "</block>\n";
}

}  // namespace HostileTextFilesTest

using namespace HostileTextFilesTest;

// Opening the pipe for reading would wait for a writer, and /dev/zero has no end, so a loader that
// opened or read first could hang here instead of throwing.
TEST(HostileTextFiles, SpecialAndOversizedFilesAreRefusedWithOneError) {
  ::mkfifo((folder() / "pipe.xml").c_str(), 0600);
  fs::create_directories(folder() / "dir.xml");
  const std::string huge = write("huge.xml", "");
  // One byte more than 64 * 1024 * 1024 = 67108864, the smallest size that has to be refused.
  fs::resize_file(huge, PropertiesXml::kMaxFileBytes + 1);  // sparse: takes no room
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
    {(folder() / "pipe.xml").string(), "is a FIFO (named pipe), not a regular file"},
    {"/dev/zero", "is a device, not a regular file"},
    {(folder() / "dir.xml").string(), "is a folder, not a regular file"},
    {huge, "is 67108865 bytes long, more than the 67108864 bytes read of such a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ResourceBounds bounds;
    EXPECT_THAT([&] { PropertiesXml::loadFile(c.path); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Cannot open properties file '" + c.path + "': " + c.error)));
    // The size given is 0, while the loads that succeed below give the length of their text: a
    // refusal may not cost more for a larger file.
    bounds.expectWithin(0);
  }
}

// The cases grow the parameters, the attributes per parameter and the attributes of the block
// separately, as each could be searched in its own way. With a linear search per name, 200000
// parameters would take about 200000 * 199999 / 2, or 20 thousand million, comparisons.
TEST(HostileTextFiles, ManyParametersAndAttributesReadInLinearTime) {
  const struct {
    std::string name;
    std::string text;
    size_t params;
    size_t attributes;
  } cases[] = {
    {"200000 parameters", manyParameters(200000, 0), 200000, 0},
    {"20000 parameters of 10 attributes", manyParameters(20000, 10), 20000, 10},
    {"one parameter of 100000 attributes", manyParameters(1, 100000), 1, 100000},
    {"100000 block attributes", manyBlockAttributes(100000), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("big.xml", c.text);
    // Created after the text is built and written, directly before the load it is to bound.
    const ResourceBounds bounds;
    const std::unique_ptr<Properties> block = PropertiesXml::loadFile(path);
    // tinyxml2 keeps a node of some 100 bytes per element besides the text itself.
    bounds.expectWithin(c.text.size(), 64 * c.text.size());
    ASSERT_EQ(block->paramCount(), c.params);
    if (c.params > 0) {
      // The last parameter is the one a block cut short would lack. For 20000 parameters it is
      // p19999, with the text 19999 and 10 attributes.
      const std::string last = "p" + std::to_string(c.params - 1);
      EXPECT_EQ(block->paramText(last), std::to_string(c.params - 1));
      EXPECT_EQ(block->paramAttributes(last).size(), c.attributes);
    } else {
      EXPECT_EQ(block->attribute("a99999"), "99999");
    }
  }
  // Attributes of one XML element: the parser would compare each with all before it.
  std::string crowded = "<block name=\"a\"";
  for (int i = 0; i < 100000; ++i)
    crowded += " x" + std::to_string(i) + "=\"\"";
  const ResourceBounds bounds;
  EXPECT_THAT([&] { PropertiesXml::fromXml("<!-- a=1 b=2 -->\n" + crowded + "/>"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                HasSubstr("line 2: malformed XML: an element with more than 16 attributes")));
  bounds.expectWithin(crowded.size());
  // A repeat among many is still found.
  const std::string repeated = manyBlockAttributes(50000);
  // The 9 characters cut off are the closing tag of the block and its newline. That leaves the
  // block open for a second a7 after 50000 different names.
  EXPECT_THAT([&] { PropertiesXml::fromXml(repeated.substr(0, repeated.size() - 9) + "<attribute name=\"a7\" value=\"x\"/></block>"); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("attribute 'a7' is given twice")));
}

TEST(HostileTextFiles, ParameterLookupsStayRightAfterRemovals) {
  Properties block;
  for (int i = 0; i < 6; ++i)
    block.setParam("p" + std::to_string(i), i);
  // Removing p1 and p4 moves the parameters behind them forward: p5 goes from position 5 to
  // position 3. A lookup that kept the old positions would give a wrong value or none.
  block.removeParam("p1");
  block.removeParam("p4");
  block.setParam("p1", 10);  // appended again, at the end
  EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"p0", "p2", "p3", "p5", "p1"}));
  // No parameter has the value -1, so a name that is not found shows as a mismatch.
  for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{{"p0", 0}, {"p2", 2}, {"p3", 3}, {"p5", 5}, {"p1", 10}})
    EXPECT_EQ(block.param<int>(name, -1), value) << name;
  EXPECT_FALSE(block.hasParam("p4"));
  const Properties copy = block;
  EXPECT_EQ(copy.param<int>("p5", -1), 5);
  block.clear();
  EXPECT_FALSE(block.hasParam("p0"));
}
