/*
 * These tests run the two embedded-resource repositories over small test tables and compare what a
 * query returns with the plain source files on disk. Bytes go from a table row through
 * deciphering, and for models also through decompression, before they reach the caller; a failing
 * stage gives an empty optional and a logged error. Log captures record what the repositories
 * report, so a test can check silence as well as messages. Later tests share one repository
 * between threads and register repositories with the global resource system, which must drop them
 * when they are destroyed. The last one reads the plug-in's own tables.
 */
#include "us/plugin/Repository_VelkaronUS.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/Repository_VelkaronUSModels.h"

#include "embedded/PluginTestModelsResources.h"
#include "embedded/PluginTestShadersResources.h"
#include "embedded/VelkaronUSModelsResources.h"
#include "embedded/VelkaronUSResources.h"
#include "sdk/core/Log.h"
#include "sdk/core/MonoCypher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

using namespace Velkaron;
using Velkaron::US::Repository_VelkaronUS;
using Velkaron::US::Repository_VelkaronUSModels;

namespace {

// Binary mode keeps line endings as they are on disk, so the text can be compared byte for byte
// with a deciphered resource. A file that can't be opened fails the test but doesn't stop it; the
// result is then an empty string.
std::string readSource(const std::string& relativePath) {
  std::ifstream in(Velkaron::Test::buildPath("VELKARON_TEST_RESOURCES") + "/" + relativePath, std::ios::binary);
  EXPECT_TRUE(in) << relativePath;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps a failed query (nullopt) distinct from a resource that exists but is empty (""). The
// result compares directly with a std::string, and nullopt equals no string.
std::optional<std::string> asText(const std::optional<ByteBuffer>& bytes) {
  if (!bytes)
    return std::nullopt;
  return bytes->toString();
}

// The name must be in the table. The first matching row is returned, so for an entry split over
// several rows this would be its first chunk. The reference points into the table's own row and is
// valid as long as that row is.
const ByteBufferView& entryData(std::span<const Resource::EmbeddedEntry> entries, std::string_view name) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  EXPECT_NE(found, entries.end()) << name;
  return found->data;
}

Repository_VelkaronUS testShaders() {
  return Repository_VelkaronUS(Embedded::PluginTestShaders::entries(), Embedded::PluginTestShaders::key());
}

// Both names are part of the searched message, so a count of 1 also shows that the error names the
// right entry and the right repository.
size_t decryptionErrors(const Log::Capture& capture, const std::string& entry, const std::string& repository) {
  return capture.count(Log::Error, "Core.Resource.Repository",
                       "Error during decryption of resource " + entry + " from repository " + repository);
}

}  // namespace

TEST(ResourceRepositories, ShaderRepositoryServesDecipheredSources) {
  Log::Capture capture;
  const Repository_VelkaronUS repository(Embedded::PluginTestShaders::entries(), Embedded::PluginTestShaders::key());
  EXPECT_EQ(repository.name(), "VelkaronUS");
  // Empty.glh covers the zero-length source: the query must return an engaged optional holding "",
  // not nullopt.
  for (const char* name : {"Sample.glh", "Sample.frag", "Empty.glh"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(repository.contains(name));
    EXPECT_EQ(asText(repository.query(name)), readSource(std::string("shaders/") + name));
  }
  // The stored bytes are not the plain source.
  const ByteBufferView stored = entryData(Embedded::PluginTestShaders::entries(), "Sample.glh");
  // Storage adds a fixed 40 bytes to the plain size, so even an empty source has a stored form of
  // 40 bytes.
  EXPECT_EQ(stored.size(), readSource("shaders/Sample.glh").size() + 40);
  EXPECT_EQ(stored.asStringView().find("sampleScale"), std::string_view::npos);

  // Exact names only: the prefix belongs to the resource system.
  EXPECT_FALSE(repository.contains("VelkaronUS/Sample.glh"));
  // Lookup is case-sensitive.
  EXPECT_FALSE(repository.contains("sample.glh"));
  EXPECT_FALSE(repository.contains(""));
  EXPECT_FALSE(repository.query("Missing.glh").has_value());
  EXPECT_FALSE(repository.query("VelkaronUS/Sample.glh").has_value());
  // The capture has been open since the start of the test, so this also shows that asking for a
  // missing name is not an error worth logging.
  EXPECT_TRUE(capture.entries().empty());
}

TEST(ResourceRepositories, EveryQueryReturnsAFreshBuffer) {
  const Repository_VelkaronUS repository = testShaders();
  // Both buffers stay alive together; otherwise the second allocation could reuse the first one's
  // address and the pointer comparison below would mean nothing.
  std::optional<ByteBuffer> first = repository.query("Sample.glh");
  const std::optional<ByteBuffer> second = repository.query("Sample.glh");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(first->data(), second->data());
  // XOR with 0xff inverts all eight bits, so the byte is certain to change. Neither the buffer
  // already handed out nor a later query may show the change.
  first->data()[0] ^= 0xff;
  EXPECT_EQ(asText(second), readSource("shaders/Sample.glh"));
  EXPECT_EQ(asText(repository.query("Sample.glh")), readSource("shaders/Sample.glh"));
}

TEST(ResourceRepositories, EntryThatDoesNotDecipherLogsOneErrorAndLeavesTheRepositoryUsable) {
  const auto entries = Embedded::PluginTestShaders::entries();
  // The damage goes into a separate buffer, because the untouched entry is still needed for the
  // third row of the table and for the wrong-key check.
  ByteBuffer tampered(entryData(entries, "Sample.glh"));
  // A single flipped bit in the middle must be enough to make the whole entry fail.
  tampered.data()[tampered.size() / 2] ^= 0x04;
  // Thirty bytes is less than the 40 that storage adds to any source, so this row is too short to
  // hold even an empty one.
  const ByteBuffer truncated(entryData(entries, "Sample.frag").sub(0, 30));
  // The rows hold views, not copies: tampered and truncated are declared before the repository so
  // that they outlive it.
  const Resource::EmbeddedEntry table[] = {
    {"Tampered.glh", tampered.view()},
    {"Truncated.frag", truncated.view()},
    {"Sample.glh", entryData(entries, "Sample.glh")},
  };
  const Repository_VelkaronUS repository(table, Embedded::PluginTestShaders::key());

  for (const char* name : {"Tampered.glh", "Truncated.frag"}) {
    SCOPED_TRACE(name);
    // A new capture for each name keeps the counts apart; one shared capture would already hold
    // the first error when the second name is checked.
    Log::Capture capture;
    EXPECT_TRUE(repository.contains(name));
    EXPECT_FALSE(repository.query(name).has_value());
    EXPECT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(decryptionErrors(capture, name, "VelkaronUS"), 1u);
  }
  // Two failed queries must leave no state behind that spoils a good entry in the same table.
  EXPECT_EQ(asText(repository.query("Sample.glh")), readSource("shaders/Sample.glh"));

  // The right entries under another key (the plug-in's own key is not the test tables' key).
  Log::Capture capture;
  const Repository_VelkaronUS otherKey(entries, Embedded::VelkaronUS::key());
  EXPECT_FALSE(otherKey.query("Sample.glh").has_value());
  EXPECT_EQ(decryptionErrors(capture, "Sample.glh", "VelkaronUS"), 1u);
  // The message is spelled out in full here, independent of the helper that assembles it from
  // parts.
  const auto entry = capture.entries().front();
  EXPECT_EQ(entry.message, "Error during decryption of resource Sample.glh from repository VelkaronUS");
}

TEST(ResourceRepositories, SeveralChunksOfAnEntryAreJoinedInOrder) {
  const ByteBufferView whole = entryData(Embedded::PluginTestShaders::entries(), "Sample.frag");
  // The arguments of sub are offset and length: bytes 0-9, 10-59, then everything from 60. The
  // last length is larger than what remains and relies on sub stopping at the end. The pieces
  // can't be deciphered one by one, so they have to be joined first, in table order.
  const Resource::EmbeddedEntry table[] = {
    {"Sample.frag", whole.sub(0, 10)},
    {"Sample.frag", whole.sub(10, 50)},
    {"Sample.frag", whole.sub(60, whole.size())},
  };
  const Repository_VelkaronUS repository(table, Embedded::PluginTestShaders::key());
  EXPECT_EQ(asText(repository.query("Sample.frag")), readSource("shaders/Sample.frag"));
}

TEST(ResourceRepositories, ModelRepositoryDecompressesAfterDeciphering) {
  Log::Capture capture;
  const Repository_VelkaronUSModels repository(Embedded::PluginTestModels::entries(),
                                               Embedded::PluginTestModels::key());
  EXPECT_EQ(repository.name(), "VelkaronUSModels");
  // The names themselves start with "Models/", so the matching source lies under "models/Models/"
  // in the test resources.
  for (const char* name : {"Models/Sample.yaml", "Models/Nested/Table.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(repository.contains(name));
    EXPECT_EQ(asText(repository.query(name)), readSource(std::string("models/") + name));
  }
  // Stored compressed: far smaller than the repetitive source.
  EXPECT_LT(entryData(Embedded::PluginTestModels::entries(), "Models/Nested/Table.txt").size(),
            readSource("models/Models/Nested/Table.txt").size() / 2);
  // The directory is part of the name; the bare file name does not match.
  EXPECT_FALSE(repository.contains("Sample.yaml"));
  EXPECT_FALSE(repository.query("Models/Missing.yaml").has_value());
  EXPECT_TRUE(capture.entries().empty());
}

TEST(ResourceRepositories, ModelEntryFailuresAreLogged) {
  const auto entries = Embedded::PluginTestModels::entries();
  const auto key = Embedded::PluginTestModels::key();
  ByteBuffer tampered(entryData(entries, "Models/Sample.yaml"));
  // Damages the very last byte, where the shader test damages the middle.
  tampered.data()[tampered.size() - 1] ^= 0x80;
  // Deciphers fine but was never compressed.
  const ByteBuffer notCompressed = Cryptography::MonoCypher::encrypt(ByteBufferView("plain text"), key);
  // The two rows fail at different stages: the first while deciphering, the second only
  // afterwards, while decompressing. Each stage has its own message.
  const Resource::EmbeddedEntry table[] = {
    {"Models/Tampered.yaml", tampered.view()},
    {"Models/Plain.yaml", notCompressed.view()},
  };
  const Repository_VelkaronUSModels repository(table, key);

  Log::Capture capture;
  EXPECT_FALSE(repository.query("Models/Tampered.yaml").has_value());
  EXPECT_EQ(decryptionErrors(capture, "Models/Tampered.yaml", "VelkaronUSModels"), 1u);
  EXPECT_FALSE(repository.query("Models/Plain.yaml").has_value());
  EXPECT_EQ(capture.count(Log::Error, "Core.Resource.Repository",
                          "Error during decompression of resource Models/Plain.yaml from repository VelkaronUSModels"),
            1u);
  // Two errors for two failed queries: the tampered entry stops at deciphering and does not add a
  // decompression error as well.
  EXPECT_EQ(capture.entries().size(), 2u);
}

// Eight threads make 20 queries each, 160 in all, on one shared const repository. Mismatches are
// counted in an atomic and checked once on the main thread.
TEST(ResourceRepositories, ModelQueriesFromSeveralThreads) {
  const Repository_VelkaronUSModels repository(Embedded::PluginTestModels::entries(),
                                               Embedded::PluginTestModels::key());
  const std::string expected = readSource("models/Models/Nested/Table.txt");
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (asText(repository.query("Models/Nested/Table.txt")) != expected)
          ++mismatches;
    });
  // All threads must be joined before the count is read and before the repository and the expected
  // text they refer to go out of scope.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(ResourceRepositories, ResourceSystemRoutesToTheRepositoriesUntilTheyAreDestroyed) {
  auto shaders = std::make_unique<Repository_VelkaronUS>(Embedded::PluginTestShaders::entries(),
                                                         Embedded::PluginTestShaders::key());
  auto models = std::make_unique<Repository_VelkaronUSModels>(Embedded::PluginTestModels::entries(),
                                                              Embedded::PluginTestModels::key());
  // The resource system gets plain pointers; ownership stays with the two unique_ptrs.
  Resource::addRepository(shaders.get());
  Resource::addRepository(models.get());

  // A resource can be reached with the repository name as prefix or without it. Without it, the
  // registered repositories are searched for the name.
  EXPECT_EQ(Resource::queryText("VelkaronUS/Sample.glh"), readSource("shaders/Sample.glh"));
  EXPECT_EQ(Resource::queryText("Sample.glh"), readSource("shaders/Sample.glh"));
  EXPECT_EQ(Resource::queryText("Models/Sample.yaml"), readSource("models/Models/Sample.yaml"));
  EXPECT_EQ(Resource::queryText("VelkaronUSModels/Models/Sample.yaml"), readSource("models/Models/Sample.yaml"));
  EXPECT_FALSE(Resource::contains("VelkaronUS/Missing.glh"));
  // A prefix limits the search to that repository: the model exists, but not in VelkaronUS.
  EXPECT_FALSE(Resource::contains("VelkaronUS/Models/Sample.yaml"));

  // Kept as addresses to look for in the list; they must not be dereferenced after the resets
  // below.
  const Resource::Repository* modelAddress = models.get();
  const Resource::Repository* shaderAddress = shaders.get();
  // No explicit removal call is made: destroying a repository has to take it off the list.
  models.reset();
  shaders.reset();
  const auto all = Resource::repositories();
  EXPECT_EQ(std::count(all.begin(), all.end(), modelAddress), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), shaderAddress), 0);
  EXPECT_FALSE(Resource::contains("VelkaronUS/Sample.glh"));
  EXPECT_FALSE(Resource::contains("Models/Sample.yaml"));
}

// The plug-in's own tables: every embedded entry deciphers (and decompresses) under the build key.
TEST(ResourceRepositories, PluginTablesAreReadable) {
  Log::Capture capture;
  // Built without arguments, the repositories use the plug-in's own tables and key, which the
  // loops walk through entry by entry.
  const Repository_VelkaronUS shaders;
  for (const Resource::EmbeddedEntry& entry : Embedded::VelkaronUS::entries()) {
    EXPECT_TRUE(shaders.contains(entry.name)) << entry.name;
    EXPECT_TRUE(shaders.query(entry.name).has_value()) << entry.name;
  }
  const Repository_VelkaronUSModels models;
  for (const Resource::EmbeddedEntry& entry : Embedded::VelkaronUSModels::entries()) {
    EXPECT_TRUE(models.contains(entry.name)) << entry.name;
    EXPECT_TRUE(models.query(entry.name).has_value()) << entry.name;
  }
  EXPECT_TRUE(capture.entries().empty());
}
