#include "sdk/core/ConsoleLine.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace Velkaron {

namespace {

// Carriage return and "erase line": the cursor back to the start of an emptied line.
constexpr std::string_view kEraseLine = "\r\033[K";

struct OpenLines {
  std::mutex mutex;
  std::map<FILE*, std::string> texts;  // streams with an open line and what it shows
};

/// Mirrors whether `texts` holds standard error, for a signal handler.
std::atomic<bool> consoleLineOpen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void noteConsoleLine(const OpenLines& lines) {
  consoleLineOpen.store(lines.texts.count(stderr) > 0);
}

OpenLines& openLines() {
  // Never destroyed: the log may write at exit, after other statics are gone.
  static OpenLines* lines = new OpenLines;
  return *lines;
}

void put(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

void ConsoleLine::drawOpen(FILE* stream, std::string_view text) {
  if (!stream)
    return;
  OpenLines& lines = openLines();
  std::lock_guard lock(lines.mutex);
  put(stream, kEraseLine);
  put(stream, text);
  std::fflush(stream);
  if (text.empty())
    lines.texts.erase(stream);
  else
    lines.texts[stream] = std::string(text);
  noteConsoleLine(lines);
}

void ConsoleLine::writeLine(FILE* stream, std::string_view line) {
  if (!stream)
    return;
  OpenLines& lines = openLines();
  std::lock_guard lock(lines.mutex);
  const auto open = lines.texts.find(stream);
  if (open != lines.texts.end())
    put(stream, kEraseLine);
  put(stream, line);
  put(stream, "\n");
  if (open != lines.texts.end())
    put(stream, open->second);
  std::fflush(stream);
}

void ConsoleLine::closeWith(FILE* stream, std::string_view line) {
  if (!stream)
    return;
  OpenLines& lines = openLines();
  std::lock_guard lock(lines.mutex);
  if (lines.texts.erase(stream) > 0)
    put(stream, kEraseLine);
  noteConsoleLine(lines);
  put(stream, line);
  put(stream, "\n");
  std::fflush(stream);
}

bool ConsoleLine::lineOpenOnStandardError() { return consoleLineOpen.load(); }

}  // namespace Velkaron
