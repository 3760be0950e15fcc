#pragma once

#include <string>

/// What the command line's hints name, so that a hint followed literally leads somewhere safe:
/// an output file that does not exist yet, and words a shell takes as they are printed.
namespace Velkaron::App::CommandHint {

/// `wanted` when no file, folder or link has that name yet, else the first such free name of
/// "sweep-2.vkf", "sweep-3.vkf", ... beside it. Every hint that suggests an output name takes it
/// from here, so that following the hint replaces nothing.
std::string freeFileName(const std::string& wanted);

/// A file name beside `path` that no file has yet, for an output that must not replace the input
/// `path`: "demo-out.vkf", else "demo-out-2.vkf", ...
std::string newFileBeside(const std::string& path);

/// `text` as one word of a shell command: as it is when it holds only letters, digits and
/// "_-./=+,:@%", else in single quotes ("'my sweep.vkf'").
std::string shellWord(const std::string& text);

/// `velkaron run ID --set location=LOCATION -o FREE.vkf`: the import of a recording (a sequence
/// file, a recording folder) into a sweep file that does not exist yet ("sweep.vkf", else
/// "sweep-2.vkf", ...).
std::string importCommand(const std::string& algorithmId, const std::string& location);

/// The refusal of a folder where a data file is read: the command that imports a recording
/// folder; empty for a path that is no folder.
std::string folderRefusal(const std::string& path);

}  // namespace Velkaron::App::CommandHint
