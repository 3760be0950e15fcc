#include "sdk/core/PropertiesXml.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

using Velkaron::Test::writeTextFile;
using namespace Velkaron;
namespace fs = std::filesystem;

namespace {

class TemporaryFolder {
public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "velkaron-xml-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { fs::remove_all(m_path); }
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  const fs::path& path() const { return m_path; }

private:
  fs::path m_path;
};

Properties richBlock() {
  Properties root("Workspace");
  root.setAttribute("label", "Ultrasound");
  root.setAttribute("odd key <&>", "quote \" and apostrophe '");
  root.setParam("tenth", 0.1);
  root.setParam("tiny", 1e-300);
  root.setParam("negativeZero", -0.0);
  root.setParam("max", std::numeric_limits<double>::max());
  root.setParam("count", -42);
  root.setParam("flag", true);
  root.setParam("empty", std::string());
  root.setParam("blanks", std::string("  padded\t"));
  root.setParam("special", std::string("<tag attr=\"v\"> & 'x' ]]> \r\n second line\n"));
  root.setParam("utf8", std::string("Schallkopf \xc2\xb5m \xe2\x86\x92"));
  root.setParamText("untyped", "raw");
  root.setParam("mode", 2);
  root.setParamAttribute("mode", "label", "Sweep Render Mode in 3D View");
  root.setParamAttribute("mode", "kind", "8");
  root.setParamAttribute("mode", "values", "Simple, Mask Zero Pixels, Transfer Function");
  root.setParamAttribute("mode", "empty", "");

  for (const char* probe : {"C5", "L12"}) {
    Properties* calibration = root.addSubProperties("Calibration");
    calibration->setParam("probe", std::string(probe));
    calibration->addSubProperties("Inner")->setParam("depth", 1.0 / 3.0);
  }
  root.addSubProperties("EmptyBlock");
  root.addSubProperties("");
  return root;
}

}  // namespace

TEST(PropertiesXml, RoundTripKeepsEverything) {
  const Properties original = richBlock();
  std::string xml = PropertiesXml::toXml(original);
  std::unique_ptr<Properties> back = PropertiesXml::fromXml(xml);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, original) << xml;

  // Equality ignores type tags; they are kept all the same.
  EXPECT_EQ(back->paramType("tenth"), "double");
  EXPECT_EQ(back->paramType("untyped"), "");
  double negativeZero = 1.0;
  ASSERT_TRUE(back->getParam("negativeZero", negativeZero));
  EXPECT_TRUE(std::signbit(negativeZero));
  EXPECT_EQ(back->param<double>("max"), std::numeric_limits<double>::max());
  EXPECT_EQ(back->param<double>("tiny"), 1e-300);
  EXPECT_EQ(back->param<double>("tenth"), 0.1);
  ASSERT_EQ(back->subPropertiesAll("Calibration").size(), 2u);
  EXPECT_EQ(back->subPropertiesAll("Calibration")[1]->param<std::string>("probe"), "L12");

  // Writing what was read gives the same text: nothing drifts on repeated saves.
  EXPECT_EQ(PropertiesXml::toXml(*back), xml);
}

TEST(PropertiesXml, FilesRoundTripAndReplaceAtomically) {
  TemporaryFolder folder;
  const std::string path = folder.file("workspace.xml");
  const Properties original = richBlock();
  PropertiesXml::saveFile(original, path);
  EXPECT_EQ(*PropertiesXml::loadFile(path), original);

  Properties smaller("Small");
  smaller.setParam("x", 1);
  PropertiesXml::saveFile(smaller, path);
  EXPECT_EQ(*PropertiesXml::loadFile(path), smaller);

  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IRGRP, 0u) << "a saved file gets the mode of a plain new file";
}

TEST(PropertiesXml, FailedSaveLeavesThePreviousFile) {
  TemporaryFolder folder;
  const std::string path = folder.file("keep.xml");
  Properties original("Original");
  original.setParam("x", 1);
  PropertiesXml::saveFile(original, path);

  // XML carries no NUL and no control character but tab and line breaks, not even as a
  // character reference: such a text is refused rather than written into a file that would not
  // read back.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("bell\a"), std::string("esc\x1b")}) {
    Properties broken("Broken");
    broken.setParam("bad", bad);
    EXPECT_THROW(PropertiesXml::saveFile(broken, path), std::invalid_argument) << bad;
    EXPECT_EQ(*PropertiesXml::loadFile(path), original);
  }

  try {
    PropertiesXml::saveFile(original, folder.file("missing-folder/file.xml"));
    FAIL() << "saving into a missing folder must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing-folder/file.xml"), std::string::npos) << e.what();
  }
}

TEST(PropertiesXml, ErrorsNameFileLineAndProblem) {
  TemporaryFolder folder;
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
    {"", "empty document"},
    {"<block name=\"a\">\n<param name=\"x\" value=\"1\">\n</block>", "line "},
    {"<properties/>", "root element is <properties>, expected <block>"},
    {"<block/>", "<block> has no 'name' attribute"},
    {"<block name=\"a\">\n  <param value=\"1\"/>\n</block>", "line 2: <param> has no 'name' attribute"},
    {"<block name=\"a\">\n  <param name=\"x\"/>\n</block>", "line 2: <param> has no 'value' attribute"},
    {"<block name=\"a\">\n<param name=\"x\" value=\"1\"/>\n<param name=\"x\" value=\"2\"/>\n</block>",
     "line 3: parameter 'x' in block 'a' is given twice, by line 2 and line 3, where one is read"},
    {"<block name=\"a\">\n\n\n<value>1</value></block>", "line 4: unexpected element <value>"},
    {"<block name=\"a\"><param name=\"x\" value=\"1\"><block name=\"b\"/></param></block>",
     "unexpected element <block> in parameter 'x'"},
    {"<block name=\"a\"><attribute name=\"k\" value=\"1\"/><attribute name=\"k\" value=\"2\"/></block>",
     "attribute 'k' is given twice, by line 1 and line 1, where one is read"},
  };
  for (const Case& c : cases) {
    try {
      PropertiesXml::fromXml(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    const std::string path = folder.file("bad.xml");
    writeTextFile(path, c.text);
    try {
      PropertiesXml::loadFile(path);
      ADD_FAILURE() << "accepted file: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// A block given twice in a file (two files pasted together) is two meanings where the reader
// takes one: the lookup refuses it naming both lines. Readers of repeated blocks read them all,
// and blocks made in code keep the first of a name.
TEST(PropertiesXml, BlockGivenTwiceIsRefusedWhereOneIsRead) {
  const std::unique_ptr<Properties> read = PropertiesXml::fromXml(
    "<block name=\"settings\">\n"
    "  <param name=\"spacing\" value=\"1\"/>\n"
    "  <block name=\"points\"/>\n"
    "  <block name=\"other\"/>\n"
    "  <block name=\"points\">\n"
    "  </block>\n"
    "</block>\n");
  EXPECT_EQ(read->sourceLine(), 1);
  EXPECT_EQ(read->paramSourceLine("spacing"), 2);
  EXPECT_EQ(read->subPropertiesAll("points").size(), 2u);
  EXPECT_EQ(read->subProperties("other")->sourceLine(), 4);
  EXPECT_THAT([&] { read->subProperties("points"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                ::testing::HasSubstr("block 'points' in block 'settings' is given twice, by line 3 and line 5, where one is read")));
  const Properties copy = *read;
  EXPECT_THROW(copy.subProperties("points"), std::runtime_error);

  Properties made("settings");
  Properties* first = made.addSubProperties("points");
  made.addSubProperties("points");
  EXPECT_EQ(made.subProperties("points"), first);
}

TEST(PropertiesXml, MissingOrUnreadableFileGivesClearError) {
  TemporaryFolder folder;
  for (const std::string& path : {folder.file("absent.xml"), folder.path().string()}) {
    try {
      PropertiesXml::loadFile(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot open properties file '" + path + "'"), std::string::npos)
        << e.what();
    }
  }
}

TEST(PropertiesXml, ReadsHandWrittenFiles) {
  // Comments, an XML declaration and any indentation are fine; character references decode.
  const char* text = R"(<?xml version="1.0"?>
<!-- written by hand -->
<block name="Settings"><param name="a" value="1"/>
      <param name="b" type="string" value="x&#9;y"/>  <block name="Sub"/></block>)";
  auto p = PropertiesXml::fromXml(text);
  EXPECT_EQ(p->name(), "Settings");
  EXPECT_EQ(p->param<int>("a"), 1);
  EXPECT_EQ(p->param<std::string>("b"), "x\ty");
  ASSERT_NE(p->subProperties("Sub"), nullptr);
}

// The parser neither reads a DOCTYPE nor expands entities: it would keep "&f;" as literal text
// (a configuration's result file named "&f;"). Such text is refused naming its line; the five
// entities XML predefines and character references read as XML defines, and an '&' inside a
// comment or CDATA section is no reference.
TEST(PropertiesXml, DoctypeAndEntityReferencesAreRefusedNamingTheLine) {
  const struct {
    const char* text;
    const char* expected;
  } refused[] = {
    {"<?xml version=\"1.0\"?>\n<!DOCTYPE block [<!ENTITY f \"stats.csv\">]>\n<block name=\"a\">\n"
     "  <param name=\"resultFilename\" value=\"&f;\"/>\n</block>",
     "line 2: a DOCTYPE is not read (entities are not expanded); remove it"},
    {"<!DOCTYPE block SYSTEM \"file:///etc/passwd\">\n<block name=\"a\"/>", "line 1: a DOCTYPE is not read"},
    {"<block name=\"a\">\n  <param name=\"p\" value=\"x\"/>\n  <param name=\"q\" value=\"a&f;b\"/>\n</block>",
     "line 3: the entity reference '&f;' is not read"},
    {"<block name=\"&nbsp;\"/>", "line 1: the entity reference '&nbsp;' is not read"},
    {"<block name=\"a\">\n&f;</block>", "line 2: the entity reference '&f;' is not read"},
    {"<block name=\"a\"><param name=\"p\" value=\"R&D\"/></block>", "line 1: an '&' that starts no entity or character reference"},
    {"<block name=\"a\"><param name=\"p\" value=\"a & b;\"/></block>", "line 1: an '&' that starts no entity"},
    {"<block name=\"a\"><param name=\"p\" value=\"&#;\"/></block>", "line 1: the character reference '&#;' is malformed"},
    {"<block name=\"a\">\n<!ENTITY f \"x\">\n</block>", "line 2: a markup declaration"},
  };
  for (const auto& c : refused)
    EXPECT_THAT([&] { PropertiesXml::fromXml(c.text); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.expected)))
      << c.text;

  const std::unique_ptr<Properties> read = PropertiesXml::fromXml(
    "<block name=\"a\">\n"
    "  <!-- &f; is only a comment -->\n"
    "  <param name=\"p\" value=\"&amp;&lt;&gt;&quot;&apos;&#65;&#x42;\"/>\n"
    "  <param name=\"q\" value='x'/><![CDATA[ &f; ]]>\n"
    "</block>");
  EXPECT_EQ(read->param<std::string>("p"), "&<>\"'AB");
}

// A character reference to no character XML allows would be read as a text other than the one
// written: "&#0;" cuts a result file name short ("st&#0;.csv" writing to "st"), a surrogate or a
// number beyond Unicode gives bytes that are no UTF-8, and the parser drops a reference of more
// digits than it reads. Each is refused naming the file, the line and the reference.
TEST(PropertiesXml, CharacterReferencesToNoXmlCharacterAreRefused) {
  TemporaryFolder folder;
  const std::string path = folder.file("config.xml");
  const auto configWith = [](const std::string& reference) {
    return "<block name=\"Test\">\n  <param name=\"resultFilename\" value=\"st" + reference + ".csv\"/>\n</block>\n";
  };
  for (const std::string reference :
       {"&#0;", "&#x110000;", "&#xD800;", "&#12345678901234567890;", "&#x100000041;" /* 'A' in 32 bits */}) {
    SCOPED_TRACE(reference);
    writeTextFile(path, configWith(reference));
    EXPECT_THAT([&] { PropertiesXml::loadFile(path); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(
                  "Properties file '" + path + "', line 2: the character reference '" + reference.substr(0, 24))));
  }
  const struct {
    const char* reference;
    const char* text;
  } allowed[] = {{"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
                 {"&#x0000000000000000000000000000000041;", "A"},
                 {"&#xE9;", "\xc3\xa9"},
                 {"&#10;", "\n"}};
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.reference);
    writeTextFile(path, configWith(c.reference));
    EXPECT_EQ(PropertiesXml::loadFile(path)->param<std::string>("resultFilename"), std::string("st") + c.text + ".csv");
  }
}
