/*
 * Copies, compares and serialises the acquisition record of an ultrasound image set. Writing drops
 * fields that hold their unrecorded value and reading leaves fields without a key alone, so a
 * fresh object gets its defaults back for them while a used one is merged with the block. The
 * field list is written out by hand in the copy constructor, assignment, configure, configuration
 * and equality; a new field missing from one of them is silently lost or ignored there.
 */
#include "us/sweep/UltrasoundMetadata.h"

#include "sdk/core/Properties.h"

namespace Velkaron::US {

// The base has to be named in the list: a hand-written copy constructor would otherwise
// default-construct it and drop what it holds.
UltrasoundMetadata::UltrasoundMetadata(const UltrasoundMetadata& other)
    : DataComponent(other),
      scanMode(other.scanMode),
      device(other.device),
      probe(other.probe),
      preset(other.preset),
      scanConverted(other.scanConverted),
      imageEnhanced(other.imageEnhanced),
      numberOfBeams(other.numberOfBeams),
      samplesPerBeam(other.samplesPerBeam),
      startDepth(other.startDepth),
      endDepth(other.endDepth),
      focalDepth(other.focalDepth),
      brightness(other.brightness),
      dynamicRange(other.dynamicRange),
      frequency(other.frequency),
      speedOfSound(other.speedOfSound),
      roi(other.roi) {}

UltrasoundMetadata& UltrasoundMetadata::operator=(const UltrasoundMetadata& other) {
  if (this == &other)
    return *this;
  DataComponent::operator=(other);
  scanMode = other.scanMode;
  device = other.device;
  probe = other.probe;
  preset = other.preset;
  scanConverted = other.scanConverted;
  imageEnhanced = other.imageEnhanced;
  numberOfBeams = other.numberOfBeams;
  samplesPerBeam = other.samplesPerBeam;
  startDepth = other.startDepth;
  endDepth = other.endDepth;
  focalDepth = other.focalDepth;
  brightness = other.brightness;
  dynamicRange = other.dynamicRange;
  frequency = other.frequency;
  speedOfSound = other.speedOfSound;
  roi = other.roi;
  return *this;
}

UltrasoundMetadata::~UltrasoundMetadata() = default;

// Copies through the copy constructor, so a caller that knows just the base type still gets the
// complete record.
std::unique_ptr<DataComponent> UltrasoundMetadata::clone() const { return std::make_unique<UltrasoundMetadata>(*this); }

void UltrasoundMetadata::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("scanMode", scanMode);
  p->getParam("device", device);
  p->getParam("probe", probe);
  p->getParam("preset", preset);
  p->getParam("scanConverted", scanConverted);
  p->getParam("imageEnhanced", imageEnhanced);
  p->getParam("numberOfBeams", numberOfBeams);
  p->getParam("samplesPerBeam", samplesPerBeam);
  p->getParam("focalDepth", focalDepth);
  // Older blocks recorded only the depth below the transducer face.
  double legacyDepth = 0.0;
  // Has to come before the two newer keys are read, so that they can override it. A block with
  // depth 60 alone gives the range 0 to 60; with startDepth 5 as well it gives 5 to 60.
  if (p->getParam("depth", legacyDepth)) {
    startDepth = 0.0;
    endDepth = legacyDepth;
  }
  p->getParam("startDepth", startDepth);
  p->getParam("endDepth", endDepth);
  p->getParam("brightness", brightness);
  p->getParam("dynamicRange", dynamicRange);
  p->getParam("frequency", frequency);
  p->getParam("speedOfSound", speedOfSound);
  p->getParam("roi", roi);
}

// Keys of omitted fields are not removed from the block, so a reused block keeps an earlier value
// for a field that is now 0.
void UltrasoundMetadata::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("scanMode", scanMode);
  const std::pair<const char*, const std::string*> strings[] = {
      {"device", &device}, {"probe", &probe}, {"preset", &preset}};
  for (const auto& [key, value] : strings)
    if (!value->empty())
      p->setParam(key, *value);
  // Written even when false: scanConverted defaults to true, so leaving out a false would make
  // prescan frames read back as fan images.
  p->setParam("scanConverted", scanConverted);
  p->setParam("imageEnhanced", imageEnhanced);
  if (numberOfBeams != 0)
    p->setParam("numberOfBeams", numberOfBeams);
  if (samplesPerBeam != 0)
    p->setParam("samplesPerBeam", samplesPerBeam);
  const std::pair<const char*, double> numbers[] = {
      {"startDepth", startDepth}, {"endDepth", endDepth},         {"focalDepth", focalDepth},
      {"brightness", brightness}, {"dynamicRange", dynamicRange}, {"frequency", frequency},
      {"speedOfSound", speedOfSound}};
  // A NaN differs from 0 and is therefore written, as are negative values.
  for (const auto& [key, value] : numbers)
    if (value != 0.0)
      p->setParam(key, value);
  if (!roi.empty())
    p->setParam("roi", roi);
}

// Compares the fields declared in this class; state held by the DataComponent base plays no part.
bool UltrasoundMetadata::operator==(const UltrasoundMetadata& other) const {
  return scanMode == other.scanMode && device == other.device && probe == other.probe && preset == other.preset &&
         scanConverted == other.scanConverted && imageEnhanced == other.imageEnhanced &&
         numberOfBeams == other.numberOfBeams && samplesPerBeam == other.samplesPerBeam &&
         startDepth == other.startDepth && endDepth == other.endDepth && focalDepth == other.focalDepth &&
         brightness == other.brightness && dynamicRange == other.dynamicRange && frequency == other.frequency &&
         speedOfSound == other.speedOfSound && roi == other.roi;
}

}  // namespace Velkaron::US
