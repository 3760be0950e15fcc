#pragma once

// What a run's progress showed last, to hold its report to the same figures.

#include "sdk/core/Progress.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Velkaron::US::Testing {

/// The last description of every task, kept as the task ends: an optimiser's ends with its
/// count ("Registering prediction maps...: 107 evaluations, best ...").
class FinalTaskLines : public Progress {
public:
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    return std::make_unique<Recorded>(steps, std::move(description), lines);
  }
  std::vector<std::string> lines;

private:
  class Recorded : public ProgressTask {
  public:
    Recorded(int steps, std::string description, std::vector<std::string>& lines)
        : ProgressTask(steps, std::move(description)), m_lines(lines) {}
    ~Recorded() override { m_lines.push_back(description()); }

  private:
    std::vector<std::string>& m_lines;
  };
};

/// What the first group of `pattern` matches in the first of `lines` that holds `text`; empty
/// without one.
inline std::string figureIn(const std::vector<std::string>& lines, const std::string& text, const std::string& pattern) {
  const std::regex figure(pattern);
  for (const std::string& line : lines)
    if (std::smatch match; line.find(text) != std::string::npos && std::regex_search(line, match, figure))
      return match[1];
  return {};
}

/// The number before " evaluations" (or " evaluation") in the first of `lines` that holds
/// `text`; -1 without one.
inline int evaluationsIn(const std::vector<std::string>& lines, const std::string& text) {
  const std::string count = figureIn(lines, text, "(\\d+) evaluations?\\b");
  return count.empty() ? -1 : std::stoi(count);
}

}  // namespace Velkaron::US::Testing
