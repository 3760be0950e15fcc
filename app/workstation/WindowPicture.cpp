/*
 * Checks where a window's picture may go and later writes it there. The two steps are separate
 * calls, so that checkTarget can refuse a path before the work that makes the picture.
 */
#include "app/workstation/WindowPicture.h"

#include "app/datafiles/DataFiles.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/OutputGate.h"

#include <QBuffer>
#include <QByteArray>
#include <QFileInfo>
#include <QImage>

#include <stdexcept>
#include <string_view>

namespace Velkaron::App {

namespace {
std::runtime_error cannotWrite(const std::string& path, const std::string& reason) {
  return std::runtime_error("cannot write '" + path + "': " + reason);
}
}  // namespace

void WindowPicture::checkTarget(const std::string& path, const std::string& namedBy,
                                const std::vector<std::string>& inputs) {
  OutputGate gate;
  // One input can stand for several files, so each file that filesRead names is protected.
  for (const std::string& input : inputs)
    for (const std::string& file : filesRead(input))
      gate.addInput(file, "a file this program reads");
  gate.addOutput({path, namedBy});
  gate.check();
}

void WindowPicture::save(const QImage& picture, const std::string& path) {
  // The suffix is what follows the last dot, in lower case: "shot.PNG" gives "png".
  const QByteArray format = QFileInfo(QString::fromStdString(path)).suffix().toLower().toLatin1();
  QByteArray encoded;
  QBuffer buffer(&encoded);  // opened by the encoder
  // The picture is encoded in memory first, so a failed encoding ends before the file is touched.
  if (!picture.save(&buffer, format.constData()))
    throw cannotWrite(path, "no picture of type '" + format.toStdString() + "' can be encoded");
  try {
    AtomicFileWriter::writeFile(path, std::string_view(encoded.constData(), size_t(encoded.size())));
  } catch (const std::runtime_error& e) {
    throw cannotWrite(path, e.what());
  }
}

}  // namespace Velkaron::App
