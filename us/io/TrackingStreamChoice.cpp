/*
 * Picks one tracking stream of an image set and records the outcome as an index plus a line of
 * text. The constructor does all the work: a requested name goes to an exact name search, an empty
 * one to a ranking of the streams by their samples and names. A failed search leaves the index
 * unset and fills the error text. An empty request on a set without streams leaves index, error
 * and reason all empty, so callers must check the index itself.
 */
#include "us/io/TrackingStreamChoice.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/NearestName.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace Velkaron::US {

// Named, not anonymous: the sources of a folder are compiled together.
namespace TrackingStreamChoiceDetail {

/// Poses closer than this (entry by entry) count as the same pose.
constexpr double kSamePose = 1e-9;

std::string streamName(const TrackedSharedImageSet& set, int i) {
  const std::string& name = set.tracking(i)->trackerID().name();
  return name.empty() ? "stream " + std::to_string(i) : name;
}

std::string streamList(const TrackedSharedImageSet& set) {
  std::string list;
  for (int i = 0; i < set.numTracking(); ++i)
    list += (list.empty() ? "" : ", ") + streamName(set, i);
  return list.empty() ? "none" : list;
}

// A stream without quality values counts as valid even when it has no samples; one with quality
// values needs a sample whose quality is not zero or less. The negated comparison lets a NaN
// quality pass as valid.
bool hasValidSample(const TrackingSequence& stream) {
  if (!stream.hasQuality())
    return true;
  for (int k = 0; k < stream.size(); ++k)
    if (!(stream.quality(k) <= 0.0))
      return true;
  return false;
}

bool namedAfterProbe(const TrackingSequence& stream) {
  return AsciiText::lower(stream.trackerID().name()).find("probe") != std::string::npos;
}

}  // namespace TrackingStreamChoiceDetail

TrackingStreamChoice::TrackingStreamChoice(const TrackedSharedImageSet& set, const std::string& requested) {
  if (!requested.empty())
    chooseByName(set, requested);
  else if (set.numTracking() > 0)
    chooseByMotion(set);
}

// Each pose is compared with the first, not with its neighbour, so a slow drift adds up until it
// exceeds the tolerance. Streams of zero or one sample never enter the loop and count as constant.
bool TrackingStreamChoice::moves(const TrackingSequence& stream) {
  using namespace TrackingStreamChoiceDetail;
  for (int k = 1; k < stream.size(); ++k)
    if ((stream.rawMatrix(k) - stream.rawMatrix(0)).cwiseAbs().maxCoeff() > kSamePose)
      return true;
  return false;
}

void TrackingStreamChoice::chooseByName(const TrackedSharedImageSet& set, const std::string& requested) {
  using namespace TrackingStreamChoiceDetail;
  for (int i = 0; i < set.numTracking(); ++i) {
    const std::string& name = set.tracking(i)->trackerID().name();
    // The ending may be missing from the request only: "Probe" finds "ProbeTransform", but
    // "ProbeTransform" does not find "Probe". Case matters, and the first match in stream order
    // wins.
    if (name == requested || name == requested + "Transform") {
      m_index = i;
      m_reason = "Tracking stream in use: " + name + " (as asked)";
      return;
    }
  }
  // The stream meant, named as asked: with or without its "Transform".
  std::vector<std::string> names;
  for (int i = 0; i < set.numTracking(); ++i) {
    const std::string& name = set.tracking(i)->trackerID().name();
    names.push_back(name);
    if (name.ends_with("Transform"))
      names.push_back(name.substr(0, name.size() - std::string_view("Transform").size()));
  }
  m_error = "The recording has no tracking stream \"" + requested + "\"" + NearestName::didYouMean(requested, names) +
            "; its streams: " + streamList(set);
}

void TrackingStreamChoice::chooseByMotion(const TrackedSharedImageSet& set) {
  using namespace TrackingStreamChoiceDetail;
  // Rank: moving first, then with valid samples, then named after the probe; the first
  // stream of the best rank wins.
  int best = 0;
  int bestRank = -1;
  for (int i = 0; i < set.numTracking(); ++i) {
    const TrackingSequence& stream = *set.tracking(i);
    // The weights 4, 2, 1 keep the criteria from outvoting each other: a moving stream with only
    // invalid samples scores at least 4, a constant valid one named after the probe 3.
    const int rank = 4 * moves(stream) + 2 * hasValidSample(stream) + namedAfterProbe(stream);
    if (rank > bestRank) {
      best = i;
      bestRank = rank;
    }
  }
  m_index = best;
  if (set.numTracking() == 1)
    return;
  const TrackingSequence& chosen = *set.tracking(best);
  // "no stream moves" holds for the whole set, because any moving stream would have outranked a
  // constant choice.
  m_reason = "Tracking stream in use: " + streamName(set, best) + " (" +
             (moves(chosen) ? "moving" : "no stream moves") + (hasValidSample(chosen) ? "" : ", every sample invalid") +
             "), of " + streamList(set);
}

}  // namespace Velkaron::US
