/*
 * Gathers files to write and files to remove so that they take effect together. Adding a target
 * makes its AtomicFileWriter at once, while a removal is only noted by name. commit() first
 * finishes every writer, then passes writers and removals to the open run or to one shared
 * FileReplacement, which is committed last.
 */
#include "sdk/core/write/AtomicFileSet.h"

#include "sdk/core/write/OutputGate.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron {

AtomicFileSet::AtomicFileSet() = default;

AtomicFileSet::~AtomicFileSet() = default;

AtomicFileWriter& AtomicFileSet::add(const std::string& target) {
  // Two names of one file (a link, "./a" and "a") would have the later file replace the earlier.
  for (const auto& writer : m_writers)
    if (OutputGate::sameFile(writer->target(), target))
      throw std::runtime_error(fmt::format("it is the same file as '{}', which this set writes too", writer->target()));
  for (const std::string& removal : m_removals)
    if (OutputGate::sameFile(removal, target))
      throw std::runtime_error(fmt::format("it is the same file as '{}', which this set removes", removal));
  m_writers.push_back(std::make_unique<AtomicFileWriter>(target));
  // Stays valid across later add() calls: a growing vector moves the pointers, not the writers.
  return *m_writers.back();
}

void AtomicFileSet::addFile(const std::string& target, std::string_view content) {
  try {
    AtomicFileWriter& file = add(target);
    file.write(content);
    // Closes the descriptor now; the finish() in commit() then returns at once.
    file.finish();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("cannot write '{}': {}", target, e.what()));
  }
}

void AtomicFileSet::remove(const std::string& target) {
  for (const auto& writer : m_writers)
    if (OutputGate::sameFile(writer->target(), target))
      throw std::runtime_error(fmt::format("it is the same file as '{}', which this set writes", writer->target()));
  OutputGate::admit(target);
  m_removals.push_back(target);
}

void AtomicFileSet::commit() {
  for (const auto& writer : m_writers) {
    try {
      writer->finish();
      // finish() is silent on a file already closed, so a failure the caller caught earlier shows
      // only here.
      if (writer->failed())
        throw std::runtime_error("the file was not written completely");
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("cannot write '{}': {}", writer->target(), e.what()));
    }
  }
  // The files the open run stages wait for the run; the others are replaced here, together.
  FileReplacement replacement;
  // A separate loop, so that nothing is handed over while a later file could still fail to finish.
  for (const auto& writer : m_writers)
    writer->handOver(replacement);
  for (const std::string& target : m_removals) {
    FileReplacement::File removal{target, "", target};
    if (!OutputGate::stage(removal))
      replacement.add(std::move(removal));
  }
  // A repeated commit() must not hand the removals over again; writers already handed over skip
  // themselves.
  m_removals.clear();
  replacement.commit();
}

std::vector<std::string> AtomicFileSet::targets() const {
  std::vector<std::string> names;
  for (const auto& writer : m_writers)
    names.push_back(writer->target());
  return names;
}

}  // namespace Velkaron
