/*
 * Splits RGB ultrasound frames pixel by pixel into a colour part and a grey part and collects them
 * in one or two new sweeps. createCompatible looks at the first frame only, so compute lets
 * checkFrames test them all before it builds anything. For each frame it then calls the static
 * processFrame, which needs no algorithm object and keeps no state. The finished sweeps wait in
 * m_doppler and m_bmode until takeOutput moves them out.
 */
#include "us/processing/ExtractDoppler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cstdlib>

namespace Velkaron::US {

namespace {

constexpr const char* kDopplerCategory = "US.ExtractDoppler";

// All three pairs are compared because two small differences can add up. With threshold 18, (100,
// 110, 119) has steps of 10 and 9, but red and blue differ by 19, so it counts as colour.
bool isGreyPixel(int r, int g, int b, int threshold) {
  return std::abs(r - g) <= threshold && std::abs(r - b) <= threshold && std::abs(g - b) <= threshold;
}

/// A single-channel image with the frame's size and spacing.
std::unique_ptr<ExtractDoppler::Frame> singleChannelLike(const ExtractDoppler::Frame& frame) {
  ImageDescriptor descriptor = frame.descriptor();
  descriptor.setChannels(1);
  return std::make_unique<ExtractDoppler::Frame>(descriptor);
}

}  // namespace

// With a null `out` this only answers whether the data fits. Otherwise the caller receives a new
// algorithm that refers to the sweep without owning it.
bool ExtractDoppler::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data[0]);
  // The size is tested before descriptor(0) is read, so an empty sweep is turned down without
  // asking for a frame it does not have.
  if (!sweep || sweep->kind() != Data::Kind::ImageSet || sweep->size() < 1 || sweep->descriptor(0).channels() != 3)
    return false;
  if (out)
    *out = new ExtractDoppler(*sweep);
  return true;
}

ExtractDoppler::ExtractDoppler(UltrasoundSweep& sweep) : m_sweep(sweep) {}
ExtractDoppler::~ExtractDoppler() = default;

void ExtractDoppler::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("colorThreshold", colorThreshold);
  p->getParam("limitColors", limitColors);
  p->getParam("outputBmode", outputBmode);
}

void ExtractDoppler::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("colorThreshold", colorThreshold);
  p->setParam("limitColors", limitColors);
  p->setParam("outputBmode", outputBmode);
  p->setParamAttributes("colorThreshold",
                        {{"label", "Colour threshold"},
                         {"description", "largest difference between the red, green and blue values (0 to 255) "
                                         "of a pixel still taken as grey (B-mode)"}});
  p->setParamAttributes("limitColors", {{"label", "Limit colours"},
                                        {"description", "keep only reddish and bluish colour pixels in the Doppler "
                                                        "output (red or blue dominating green)"}});
  p->setParamAttributes("outputBmode", {{"label", "Output B-mode"},
                                        {"description", "also hand out the grey (B-mode) part as a sweep of its own"}});
}

// The channel test comes before any output is assigned, so a false return leaves the caller's
// pointers as they were. The channels must be interleaved, since pixel i is read from bytes 3i to
// 3i + 2.
bool ExtractDoppler::processFrame(const Frame& frame, std::unique_ptr<Frame>* colour, std::unique_ptr<Frame>* bmode,
                                  std::unique_ptr<Frame>* mask, int threshold, bool limit) {
  if (frame.channels() != 3)
    return false;
  // The colour image starts as a full copy and the loop only blackens what does not belong in it.
  // The other two start from a one-channel descriptor and have each pixel written.
  std::unique_ptr<Frame> colourOut = colour ? frame.cloneTyped() : nullptr;
  std::unique_ptr<Frame> bmodeOut = bmode ? singleChannelLike(frame) : nullptr;
  std::unique_ptr<Frame> maskOut = mask ? singleChannelLike(frame) : nullptr;
  // Each factor is widened before multiplying, so a large frame does not overflow int. Slices are
  // included, so a volume is handled in the same pass.
  const size_t pixels = static_cast<size_t>(frame.width()) * static_cast<size_t>(frame.height()) *
                        static_cast<size_t>(frame.slices());
  const unsigned char* in = frame.pointer();
  for (size_t i = 0; i < pixels; ++i) {
    // The bytes are widened to int, so differences may be negative and sums may exceed 255. The
    // grey pixel (100, 110, 112) sums to 322 and gives 107. In the limit test, (200, 60, 40) stays
    // because 480 < 1200, while yellow (200, 200, 0) is blackened because 1600 >= 1000.
    const int r = in[3 * i], g = in[3 * i + 1], b = in[3 * i + 2];
    const bool grey = isGreyPixel(r, g, b, threshold);
    if (bmodeOut)
      bmodeOut->pointer()[i] = grey ? static_cast<unsigned char>((r + g + b) / 3) : 0;
    if (maskOut)
      maskOut->pointer()[i] = grey ? 1 : 0;
    // With the limit only red or blue flow stays: green marks annotations, not flow.
    if (colourOut && (grey || (limit && 8 * g >= 5 * r + 5 * b)))
      std::fill_n(colourOut->pointer() + 3 * i, 3, static_cast<unsigned char>(0));
  }
  if (colour)
    *colour = std::move(colourOut);
  if (bmode)
    *bmode = std::move(bmodeOut);
  if (mask)
    *mask = std::move(maskOut);
  return true;
}

// compute relies on this check: it ignores the result of processFrame, which can only fail on a
// channel count other than 3. The logged frame number starts at 1.
bool ExtractDoppler::checkFrames() const {
  for (int j = 0; j < m_sweep.size(); ++j) {
    const ImageDescriptor d = m_sweep.descriptor(j);
    if (d.pixelType() != PixelType::UByte || d.channels() != 3) {
      Log::logf(Log::Error, kDopplerCategory,
                "Frame {} has {} channel(s) of pixel type {}; Doppler extraction needs 8-bit RGB frames", j + 1,
                d.channels(), static_cast<int>(d.pixelType()));
      return false;
    }
  }
  return true;
}

// The new sweep holds its own TrackingSequence objects, constructed from the input's, and has no
// frames yet.
std::unique_ptr<UltrasoundSweep> ExtractDoppler::outputLike(const char* suffix) const {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < m_sweep.numTracking(); ++i)
    sweep->addTracking(std::make_unique<TrackingSequence>(*m_sweep.tracking(i)));
  sweep->setName(m_sweep.name() + suffix);
  return sweep;
}

void ExtractDoppler::compute() {
  if (!checkFrames()) {
    // Results of an earlier run are dropped, so takeOutput cannot hand out sweeps that do not
    // belong to the failed run.
    m_doppler.reset();
    m_bmode.reset();
    setStatus(InvalidInput);
    return;
  }
  // Both sweeps are built in local variables and stored only at the end, so the members never hold
  // a half-filled result.
  std::unique_ptr<UltrasoundSweep> doppler = outputLike(" Doppler");
  std::unique_ptr<UltrasoundSweep> bmode = outputBmode ? outputLike(" B-Mode") : nullptr;
  const bool timed = m_sweep.hasTimestamps();
  for (int j = 0; j < m_sweep.size(); ++j) {
    std::unique_ptr<Frame> colourFrame, bmodeFrame;
    processFrame(*m_sweep.typed(j), &colourFrame, bmode ? &bmodeFrame : nullptr, nullptr, colorThreshold, limitColors);
    // The frame is added before its timestamp is set, because index j exists in the new sweep only
    // from then on.
    doppler->add(std::make_shared<SharedImage>(std::move(colourFrame)));
    if (timed)
      doppler->setTimestamp(m_sweep.timestamp(j), j);
    if (bmode) {
      bmode->add(std::make_shared<SharedImage>(std::move(bmodeFrame)));
      if (timed)
        bmode->setTimestamp(m_sweep.timestamp(j), j);
    }
  }
  for (UltrasoundSweep* out : {doppler.get(), bmode.get()}) {
    if (!out)
      continue;
    out->setUseTimestamps(m_sweep.useTimestamps());
    // The constructor does not require frames, so an input without any arrives here with empty
    // outputs, and the size is then left alone.
    if (out->size() > 0)
      out->setSize(m_sweep.sizeX(), m_sweep.sizeY(), true);
    out->setSelection(Selection::fromAll(out->size()));
  }
  m_doppler = std::move(doppler);
  // With outputBmode off this stores null, which also clears a B-mode sweep left from an earlier
  // run.
  m_bmode = std::move(bmode);
  setStatus(Success);
}

// Moving leaves both members null, so a second call without a new compute returns an empty list.
OwningDataList ExtractDoppler::takeOutput() {
  OwningDataList out;
  if (m_doppler)
    out.add(std::move(m_doppler));
  if (m_bmode)
    out.add(std::move(m_bmode));
  return out;
}

std::string ExtractDoppler::dataHandedOut() const {
  return "the Doppler and the B-mode frames";
}

}  // namespace Velkaron::US
