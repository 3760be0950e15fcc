#pragma once

#include "app/velkaron/Commands.h"

#include <iosfwd>
#include <string>

namespace Velkaron {
class Data;
class OwningDataList;
}

namespace Velkaron::App {

/// `velkaron info FILE`: what a data file holds: per item its type, name, kind and modality,
/// the frames (count, layout, pixel bytes, timestamps, selection), the tracking sequences,
/// the data components with their configuration (the frame geometry of a sweep shows there)
/// and the property keys followed by their values. Reads every file type the hosts read
/// (app/datafiles); other files are refused with an error.
int infoCommand(const Arguments& arguments);

/// One item in a few words, for messages: "volume, modality none, uint8".
std::string itemSummary(const Data& item);

/// The description `info` prints for loaded data.
void describeData(std::ostream& out, const OwningDataList& data);

}  // namespace Velkaron::App
