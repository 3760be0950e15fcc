/*
 * Presents a file to DCMTK as if one byte range were missing, without building a second copy. The
 * producer counts in stream positions and turns them into file offsets only when it reads, so
 * skipping and putting back are plain arithmetic. The stream class owns the producer and lends it
 * to its DCMTK base class. For values loaded later it hands out a factory that opens the original
 * file at the translated offset.
 */
#include "sdk/dicom/SplicedFileStream.h"

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrmf.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace Velkaron::Dicom {

/// The file's bytes without the cut range, read where they lie. Positions are those of the
/// stream (the file without the cut).
class SplicedFileStream::Producer : public DcmProducer {
public:
  // With a file of 1000 bytes and the cut [100, 160), m_cutLength is 60 and m_size 940; stream
  // position 99 is file offset 99, and position 100 is offset 160.
  Producer(std::string path, uint64_t cutBegin, uint64_t cutEnd)
    : m_path(std::move(path)), m_file(std::fopen(m_path.c_str(), "rb")), m_cutBegin(cutBegin),
      m_cutLength(cutEnd - cutBegin) {
    struct stat st {};
    if (!m_file || ::fstat(::fileno(m_file), &st) != 0 || cutEnd < cutBegin ||
        cutEnd > static_cast<uint64_t>(st.st_size)) {
      // m_size stays 0 here, so eos() is true at once, and skip() cannot move.
      m_status = EC_InvalidStream;
      return;
    }
    m_size = static_cast<uint64_t>(st.st_size) - m_cutLength;
  }
  ~Producer() override {
    if (m_file)
      std::fclose(m_file);
  }

  const std::string& path() const { return m_path; }
  /// Where a position of the stream lies in the file.
  uint64_t fileOffset(uint64_t position) const { return position < m_cutBegin ? position : position + m_cutLength; }

  OFBool good() const override { return m_status.good(); }
  OFCondition status() const override { return m_status; }
  OFBool eos() override { return m_position >= m_size; }
  offile_off_t avail() override { return m_status.good() ? static_cast<offile_off_t>(m_size - m_position) : 0; }

  // Takes at most two passes. With the cut [100, 160), 30 bytes from position 90 come as 10 bytes
  // from offset 90 and then 20 from offset 160.
  offile_off_t read(void* buffer, offile_off_t length) override {
    if (m_status.bad() || length <= 0)
      return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(length), m_size - m_position);
    offile_off_t done = 0;
    while (left > 0) {
      // Up to the cut, or from behind it to the end.
      const uint64_t part = m_position < m_cutBegin ? std::min(left, m_cutBegin - m_position) : left;
      const uint64_t offset = fileOffset(m_position);
      // Reads that follow one another need no seek; one is made after a skip, a putback or the
      // jump over the cut.
      if (offset != m_fileOffset && ::fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0)
        break;
      const size_t got = std::fread(out + done, 1, part, m_file);
      m_fileOffset = offset + got;
      m_position += got;
      done += static_cast<offile_off_t>(got);
      left -= got;
      // A short read means the end of the file or an error, so the caller gets the count that did
      // arrive.
      if (got != part)
        break;
    }
    return done;
  }

  // Moves the position only, and no further than the end; the next read does the seek.
  offile_off_t skip(offile_off_t length) override {
    const uint64_t step = length <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(length), m_size - m_position);
    m_position += step;
    return static_cast<offile_off_t>(step);
  }

  // Needs no buffer, since the bytes are read from the file again, and may step back across the
  // cut. Going back before the start turns the status bad, after which read() returns nothing.
  void putback(offile_off_t length) override {
    if (length <= 0)
      return;
    if (static_cast<uint64_t>(length) > m_position)
      m_status = EC_PutbackFailed;
    else
      m_position -= static_cast<uint64_t>(length);
  }

private:
  // Declared before m_file, whose initialiser opens this path.
  std::string m_path;
  std::FILE* m_file;
  uint64_t m_cutBegin;
  uint64_t m_cutLength;
  uint64_t m_size = 0;
  uint64_t m_position = 0;
  uint64_t m_fileOffset = 0;  // where the file's own position is
  OFCondition m_status = EC_Normal;
};

SplicedFileStream::SplicedFileStream(const std::string& path, uint64_t cutBegin, uint64_t cutEnd)
  : SplicedFileStream(std::make_unique<Producer>(path, cutBegin, cutEnd)) {}

// The base class is initialised before the member, so it takes the raw pointer while the parameter
// still owns the producer. This is why the public constructor makes the producer first and
// delegates.
SplicedFileStream::SplicedFileStream(std::unique_ptr<Producer> producer)
  : DcmInputStream(producer.get()), m_producer(std::move(producer)) {}

SplicedFileStream::~SplicedFileStream() = default;

// The new stream knows nothing of the cut, so a value read through it has to lie wholly on one
// side. The caller owns the factory.
DcmInputStreamFactory* SplicedFileStream::newFactory() const {
  // A value DCMTK loads later is read straight from the file, where it lies.
  return new DcmInputFileStreamFactory(OFFilename(m_producer->path().c_str()),
                                       static_cast<offile_off_t>(m_producer->fileOffset(static_cast<uint64_t>(tell()))));
}

}  // namespace Velkaron::Dicom
