#pragma once

#include <Eigen/Core>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Velkaron::Test {

/// Writes tracked sequence metafiles for reader tests: an uncompressed 8-bit MetaImage
/// (".mha") whose header carries per-frame keys, built frame by frame:
///
///     SequenceMetafileWriter file(4, 3);
///     file.frame().transform("ProbeToTracker", pose).status("ProbeToTracker", "OK").timestamp(0.5);
///     file.frame().transform("ProbeToTracker", pose2);
///     file.write(path);            // a 4 x 3 x 2 volume, pixel (x, y) of frame f = f * 10 + x + y
///
/// A Windows line end on a value is written as part of the value ("OK\r").
class SequenceMetafileWriter {
public:
  SequenceMetafileWriter(int width, int height) : m_width(width), m_height(height) {}

  /// Starts the keys of the next frame.
  SequenceMetafileWriter& frame() {
    m_frame = m_frames++;
    return *this;
  }
  /// "Seq_FrameNNNN_<tracker>Transform = " and 16 numbers, row by row.
  SequenceMetafileWriter& transform(const std::string& tracker, const Eigen::Matrix4d& pose) {
    std::string values;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        values += fmt::format("{}{}", values.empty() ? "" : " ", pose(r, c));
    return key(tracker + "Transform", values);
  }
  SequenceMetafileWriter& status(const std::string& tracker, const std::string& status) {
    return key(tracker + "TransformStatus", status);
  }
  SequenceMetafileWriter& timestamp(double time) { return key("Timestamp", fmt::format("{}", time)); }
  /// Any key of the current frame, value written as given.
  SequenceMetafileWriter& key(const std::string& field, const std::string& value) {
    m_keys += fmt::format("Seq_Frame{:04d}_{} = {}\n", m_frame, field, value);
    return *this;
  }
  /// A line in the header as given (general keys, keys out of the usual order).
  SequenceMetafileWriter& line(const std::string& text) {
    m_keys += text + "\n";
    return *this;
  }

  /// Number of image frames; by default as many as frames were started.
  void setImageFrames(int frames) { m_imageFrames = frames; }
  /// Pixel spacing of the image (x, y).
  void setSpacing(double x, double y) { m_spacing = {x, y}; }

  int imageFrames() const { return m_imageFrames >= 0 ? m_imageFrames : m_frames; }
  static uint8_t pixel(int frame, int x, int y) { return static_cast<uint8_t>(frame * 10 + x + y); }

  /// An ".mha" path gets the pixels after the header; an ".mhd" path gets them in a ".raw"
  /// file beside it.
  void write(const std::string& path) const {
    const int frames = imageFrames();
    const bool separate = path.ends_with(".mhd");
    const std::string rawPath = separate ? path.substr(0, path.size() - 4) + ".raw" : std::string();
    const std::string rawName = separate ? rawPath.substr(rawPath.find_last_of('/') + 1) : std::string();
    std::ofstream out(path, std::ios::binary);
    out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
        << "CompressedData = False\n"
        << fmt::format("DimSize = {} {} {}\n", m_width, m_height, frames)
        << "ElementNumberOfChannels = 1\n"
        << fmt::format("ElementSpacing = {} {} 1\n", m_spacing[0], m_spacing[1])
        << "ElementType = MET_UCHAR\nOffset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\n"
        << "UltrasoundImageOrientation = MFA\n"
        << m_keys << "ElementDataFile = " << (separate ? rawName : std::string("LOCAL")) << "\n";
    std::vector<char> data;
    for (int f = 0; f < frames; ++f)
      for (int y = 0; y < m_height; ++y)
        for (int x = 0; x < m_width; ++x)
          data.push_back(static_cast<char>(pixel(f, x, y)));
    if (separate)
      std::ofstream(rawPath, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    else
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

private:
  int m_width;
  int m_height;
  int m_frames = 0;
  int m_frame = -1;
  int m_imageFrames = -1;
  std::vector<double> m_spacing{1.0, 1.0};
  std::string m_keys;
};

}  // namespace Velkaron::Test
