/*
 * Builds, compares and stores the two-part key under which a probe calibration is filed. The
 * constructors and fromString fill the probe and tracker strings, string() joins them into one
 * text, and configure and configuration carry them from and to properties. Ordering and equality
 * work on the two strings themselves, not on the joined text, and agree with each other as a map
 * needs.
 */
#include "us/calibration/ProbeTrackerPair.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackerID.h"

#include <tuple>

namespace Velkaron::US {

ProbeTrackerPair::ProbeTrackerPair(std::string probeName, std::string tracker)
    : ProbeTrackerPair(std::move(probeName), TrackerID(std::move(tracker))) {}

ProbeTrackerPair::ProbeTrackerPair(std::string probeName, const TrackerID& id)
    : probe(std::move(probeName)), trackerID(id.ID()) {}

// Only the two strings are copied: the Configurable base starts afresh here, and assignment leaves
// the target's base as it is.
ProbeTrackerPair::ProbeTrackerPair(const ProbeTrackerPair& other)
    : Configurable(), probe(other.probe), trackerID(other.trackerID) {}

ProbeTrackerPair& ProbeTrackerPair::operator=(const ProbeTrackerPair& other) {
  probe = other.probe;
  trackerID = other.trackerID;
  return *this;
}

ProbeTrackerPair::~ProbeTrackerPair() = default;

std::string ProbeTrackerPair::string() const {
  if (probe.empty())
    return {};
  if (trackerID.empty())
    return probe;
  return probe + "-" + trackerID;
}

ProbeTrackerPair ProbeTrackerPair::fromString(const std::string& text) {
  ProbeTrackerPair pair;
  const size_t dash = text.find('-');
  if (dash == std::string::npos) {
    pair.probe = text;
    return pair;
  }
  pair.probe = text.substr(0, dash);
  // "L1-2-A" splits at position 2 into "L1" and "2-A"; in "L1-" the start equals the length, for
  // which substr gives an empty tracker instead of throwing.
  pair.trackerID = text.substr(dash + 1);
  return pair;
}

// std::string compares its characters as unsigned bytes, which is the order files are
// written in; comparing the two parts one after the other keeps keys apart whose
// concatenations happen to be equal.
bool ProbeTrackerPair::operator<(const ProbeTrackerPair& other) const {
  return std::tie(probe, trackerID) < std::tie(other.probe, other.trackerID);
}

bool ProbeTrackerPair::operator==(const ProbeTrackerPair& other) const {
  return probe == other.probe && trackerID == other.trackerID;
}

void ProbeTrackerPair::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("probe", probe);
  // The older name is tried first and ends the read, so in a block holding both names "trackerID"
  // is not looked at.
  if (p->getParam("tracker", trackerID)) {
    Log::log(Log::Info, "", "Found deprecated \"tracker\" in ProbeTrackerPair configuration");
    return;
  }
  if (!p->getParam("trackerID", trackerID))
    Log::log(Log::Error, "", "Could not configure trackerID");
}

void ProbeTrackerPair::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("probe", probe);
  p->setParam("trackerID", trackerID);
}

}  // namespace Velkaron::US
