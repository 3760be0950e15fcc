/*
 * Exercises the process-wide list of resource repositories: registration, lookup by name and
 * removal while other threads query. The list holds plain pointers and owns nothing, so both test
 * repositories take themselves out in their destructors. A lookup first tries the part before the
 * slash as a repository name, then asks the repositories in order of registration for the full
 * name. Since the list is shared by all tests here, each one leaves it without its own entries.
 */
#include "sdk/core/ResourceRepository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace Resource = Velkaron::Resource;
using Velkaron::ByteBuffer;
using Velkaron::ByteBufferView;

namespace {

/// Serves its entries as plain text; an entry with the value "<unreadable>" fails to read.
class MemoryRepository : public Resource::Repository {
public:
  MemoryRepository(std::string name, std::map<std::string, std::string, std::less<>> entries)
    : m_name(std::move(name)), m_entries(std::move(entries)) {}
  // Takes the object off the list before its members die; the tests that keep repositories on the
  // stack rely on this to clean up at the end of their scope.
  ~MemoryRepository() override { Resource::removeRepository(this); }

  std::string name() const override { return m_name; }
  // An unreadable entry still counts as contained; only query reports the failure.
  bool contains(const std::string_view& name) const override { return m_entries.find(name) != m_entries.end(); }
  std::optional<ByteBuffer> query(const std::string_view& name) const override {
    const auto found = m_entries.find(name);
    if (found == m_entries.end() || found->second == "<unreadable>")
      return std::nullopt;
    return ByteBuffer(ByteBufferView(found->second));
  }

private:
  std::string m_name;
  std::map<std::string, std::string, std::less<>> m_entries;
};

bool isRegistered(const Resource::Repository* repository) {
  const auto all = Resource::repositories();
  return std::find(all.begin(), all.end(), repository) != all.end();
}

}  // namespace

TEST(ResourceRepository, RegistrationKeepsOrderIgnoresDuplicatesAndEndsWithTheRepository) {
  // Other code may have registered repositories already, so the test compares against this
  // snapshot rather than an empty list.
  const auto before = Resource::repositories();
  auto first = std::make_unique<MemoryRepository>("First", std::map<std::string, std::string, std::less<>>{});
  MemoryRepository second("Second", {});
  Resource::addRepository(first.get());
  Resource::addRepository(&second);
  Resource::addRepository(first.get());
  Resource::addRepository(nullptr);

  auto expected = before;
  expected.push_back(first.get());
  expected.push_back(&second);
  EXPECT_EQ(Resource::repositories(), expected);

  first.reset();  // the destructor removes it
  // "Second" was added last, which puts the destroyed repository's slot two before the end.
  expected.erase(expected.end() - 2);
  EXPECT_EQ(Resource::repositories(), expected);

  Resource::removeRepository(&second);
  // Removing an absent repository does nothing. The destructor of second depends on that too, as
  // it removes once more at the end of the test.
  Resource::removeRepository(&second);
  EXPECT_EQ(Resource::repositories(), before);
}

TEST(ResourceRepository, RoutesByPrefixThenByFullName) {
  MemoryRepository alpha("Alpha", {{"Shared.glh", "alpha shared"}, {"Alpha/Own.glh", "alpha full name"},
                                   {"Broken.glh", "<unreadable>"}});
  MemoryRepository beta("Beta", {{"Shared.glh", "beta shared"}, {"Models/Net.yaml", "beta model"},
                                 {"Only.glh", "beta only"}, {"Broken.glh", "beta broken"}});
  Resource::addRepository(&alpha);
  Resource::addRepository(&beta);

  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
    {"Alpha/Shared.glh", "alpha shared"},    // prefix names the repository
    {"Beta/Shared.glh", "beta shared"},
    {"Shared.glh", "alpha shared"},          // no prefix: first registered holder
    {"Beta/Only.glh", "beta only"},
    {"Alpha/Only.glh", std::nullopt},        // Alpha lacks it and nobody has the full name
    {"Only.glh", "beta only"},
    {"Models/Net.yaml", "beta model"},       // no repository "Models": the full name decides
    {"Alpha/Own.glh", "alpha full name"},    // not in Alpha as "Own.glh", but as the full name
    {"Gamma/Shared.glh", std::nullopt},
    {"Alpha/", std::nullopt},
    {"", std::nullopt},
    {"shared.glh", std::nullopt},            // case-sensitive
    {"Broken.glh", std::nullopt},            // the holder answers, even when it fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resource::queryText(c.name), c.expected);
    const std::optional<ByteBuffer> bytes = Resource::query(c.name);
    EXPECT_EQ(bytes.has_value(), c.expected.has_value());
    // For this name contains and query disagree: Alpha holds the entry but cannot read it. It is
    // checked on its own below the loop.
    if (std::string_view(c.name) != "Broken.glh") {
      EXPECT_EQ(Resource::contains(c.name), c.expected.has_value());
    }
  }
  EXPECT_TRUE(Resource::contains("Broken.glh"));
  // The prefix goes straight to Beta, past Alpha's unreadable entry that blocks the plain name.
  EXPECT_EQ(Resource::queryText("Beta/Broken.glh"), "beta broken");
}

TEST(ResourceRepository, DestroyedRepositoryAnswersNoMore) {
  auto repository = std::make_unique<MemoryRepository>(
    "Temp", std::map<std::string, std::string, std::less<>>{{"A.glh", "a"}});
  Resource::addRepository(repository.get());
  ASSERT_EQ(Resource::queryText("Temp/A.glh"), "a");
  // Kept for comparing addresses only; it dangles after the reset and must not be dereferenced.
  const Resource::Repository* address = repository.get();
  repository.reset();
  EXPECT_FALSE(isRegistered(address));
  EXPECT_FALSE(Resource::contains("Temp/A.glh"));
  EXPECT_FALSE(Resource::contains("A.glh"));
  EXPECT_FALSE(Resource::query("A.glh").has_value());
}

namespace {

/// Its query takes a while and reads a member; its destructor records whether a query was still
/// running when removal returned.
class SlowRepository : public Resource::Repository {
public:
  explicit SlowRepository(std::atomic<int>* running, std::atomic<bool>* overlapped)
    : m_running(running), m_overlapped(overlapped) {}
  ~SlowRepository() override {
    // Must stay the first statement: removal has to return only when no query is using this
    // object, and m_content is destroyed right after this body. A count above zero afterwards
    // means a query was still inside.
    Resource::removeRepository(this);
    if (*m_running > 0)
      *m_overlapped = true;
  }
  std::string name() const override { return "Slow"; }
  bool contains(const std::string_view& name) const override { return name == "X"; }
  std::optional<ByteBuffer> query(const std::string_view&) const override {
    // Counted before the sleep, so the main thread can start the removal while this query is still
    // under way.
    ++*m_running;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ByteBuffer result{ByteBufferView(m_content)};
    // Lowered only after m_content has been read, so a count of zero means that no query still
    // needs the member.
    --*m_running;
    return result;
  }

private:
  std::string m_content = "slow content";
  std::atomic<int>* m_running;
  std::atomic<bool>* m_overlapped;
};

}  // namespace

TEST(ResourceRepository, RemovalWaitsForRunningQueries) {
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        // Gives no value in the gaps between rounds, when no "Slow" is registered; that is
        // expected and not counted.
        const std::optional<std::string> text = Resource::queryText("Slow/X");
        if (text) {
          EXPECT_EQ(*text, "slow content");
          ++answered;
        }
      }
    });
  // Repositories come and go while the readers query them: each is removed once a query of
  // it has begun (the last one's removal waited for every earlier query).
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    auto repository = std::make_unique<SlowRepository>(&running, &overlapped);
    Resource::addRepository(repository.get());
    // The previous removal left the count at zero, so a non-zero value comes from a query of this
    // round's repository. Leaving the scope then destroys it with that query possibly still
    // running. One answer per round at least is what makes kRounds the lower bound checked below.
    while (running == 0)
      std::this_thread::yield();
  }
  stop = true;
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_FALSE(overlapped);
  EXPECT_GE(answered, kRounds) << "every query that had begun was answered";
  EXPECT_FALSE(Resource::contains("Slow/X"));
}
