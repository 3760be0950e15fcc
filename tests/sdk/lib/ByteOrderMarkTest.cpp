/*
 * Runs seven cases of text reading over one table, each with a sample text and a lambda that turns
 * what was read into a string. The loop writes the text once as it is and once behind a byte-order
 * mark, reads both, and compares the two strings. Exceptions become strings as well, so a refusal
 * shows up as a difference and does not end the test. The plain text must be accepted first,
 * otherwise two equal refusals would pass as agreement.
 */
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <string>

namespace Velkaron {
namespace {

using Velkaron::Test::writeTextFile;

// These three bytes are U+FEFF encoded in UTF-8, written as escapes so that they stay visible in
// the source.
constexpr const char* kMark = "\xEF\xBB\xBF";

class ByteOrderMarkTest : public Velkaron::Test::FolderTest {
protected:
  ByteOrderMarkTest() : FolderTest("sdk_lib_bom") {}
};

/// What a reader made of a file, or why it refused it: equal for a file with and without the mark.
std::string summary(const TrackingSequence& sequence) {
  std::string text = fmt::format("{} samples", sequence.size());
  // Element (0, 3) is the x translation of the 4 x 4 matrix, so each sample adds one position and
  // its time.
  for (int i = 0; i < sequence.size(); ++i)
    text += fmt::format("; {} at {}", sequence.rawMatrix(i)(0, 3), sequence.timestamp(i));
  return text;
}

// Some editors put a UTF-8 byte-order mark in front of a text file. Every text reader reads the
// file as it reads it without one.
TEST_F(ByteOrderMarkTest, EveryTextReaderReadsAFileAlikeWithOrWithoutTheMark) {
  TrackingSequence written("probe");
  written.add(Eigen::Matrix4d::Identity(), 0.5);
  std::ostringstream trackingFile;
  TrackingSequenceIO::write(written, trackingFile);
  // Sixteen numbers form one row-major 4 x 4 matrix: the fourth, 7, lands in element (0, 3), which
  // the summary prints.
  const std::string pose16 = "1 0 0 7 0 1 0 0 0 0 1 0 0 0 0 1\n";

  const struct {
    const char* reader;
    std::string text;
    // Both the path and the text are passed because the MetaImage case parses the string directly,
    // while the others open the file.
    std::function<std::string(const std::string& path, const std::string& text)> read;
  } readers[] = {
      {"MetaImage header", "NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
       [](const std::string&, const std::string& text) {
         const MetaImageHeader header = MetaImageHeader::parse(text);
         // The line number goes into the string too, so a mark that shifted the line count would
         // be noticed even with keys and values intact.
         std::string keys;
         for (const auto& entry : header.entries())
           keys += entry.key + "=" + entry.value + " (line " + std::to_string(entry.line) + ");";
         return keys;
       }},
      {"tracking file", trackingFile.str(),
       [](const std::string& path, const std::string&) { return summary(*TrackingSequenceIO::loadSequence(path)); }},
      {"tracking file told from a text tracking file by its first word", trackingFile.str(),
       [](const std::string& path, const std::string&) {
         TrackingSequenceIO io;
         io.setLocation(path);
         io.compute();
         OwningDataList output = io.takeOutput();
         // The sequence still belongs to `output`, so it has to be summarised before the lambda
         // returns and the list is destroyed.
         const auto* sequence = output.empty() ? nullptr : dynamic_cast<const TrackingSequence*>(output[0]);
         return sequence ? sequence->name() + ": " + summary(*sequence) : std::string("nothing read");
       }},
      {"text tracking file", pose16 + pose16,
       [](const std::string& path, const std::string&) {
         TrackingSequence sequence;
         TrackingSequenceIO::loadText(path, "", sequence);
         return summary(sequence);
       }},
      {"time file", "0.5 1.5\n2.5\n",
       [](const std::string& path, const std::string&) {
         const auto times = TrackingSequenceIO::loadTimes(path);
         return times ? fmt::format("{}", fmt::join(*times, " ")) : std::string("not opened");
       }},
      {"pose CSV", "x,y,z,rx,ry,rz,t\n0.007,0,0,0,0,0,0.5\n",
       [](const std::string& path, const std::string&) {
         TrackingSequence sequence;
         TrackingSequenceIO::load(sequence, path, {"x", "y", "z", "rx", "ry", "rz"}, "t", "", 0, false, 1000.0, true);
         return summary(sequence);
       }},
      {"properties file", "<block name=\"a\">\n<param name=\"x\" value=\"1\"/>\n</block>\n",
       [](const std::string& path, const std::string&) {
         const auto block = PropertiesXml::loadFile(path);
         return block->name() + ": x=" + block->paramText("x").value_or("none");
       }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.reader);
    // Writes and reads under the given name, and returns either the reader's string or "refused: "
    // with the exception's message.
    const auto readOrRefuse = [&](const std::string& name, const std::string& text) {
      const std::string file = path(name);
      writeTextFile(file, text);
      try {
        return r.read(file, text);
      } catch (const std::exception& refused) {
        return std::string("refused: ") + refused.what();
      }
    };
    const std::string plain = readOrRefuse("plain.txt", r.text);
    EXPECT_EQ(plain.find("refused"), std::string::npos) << plain;
    EXPECT_EQ(readOrRefuse("marked.txt", kMark + r.text), plain);
  }
}

}  // namespace
}  // namespace Velkaron
