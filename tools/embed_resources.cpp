// Build step that turns resource files into a C++ source holding them enciphered.
//
//   velkaron-embed-resources --name NAME --key-file FILE --manifest FILE --output FILE.cpp
//                            [--compress]
//
// The manifest lists one entry per line, "entry name<TAB>path", in the order the table keeps.
// The key file holds the build's resource key as 64 hex digits. Each table enciphers under its
// own key, derived from the build key and NAME, so that one table's key opens no other table.
// With --compress every file is zstd-compressed before it is enciphered.
//
// Each entry is stored as nonce | ciphertext | tag by the SDK's own cipher (MonoCypher), after
// compression by its zstd context, so the tool and the library reading the entries share one
// implementation of the format. The generated source rebuilds the table key at run time from two
// random-looking halves; the key itself never appears in any file of the source tree.

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/MonoCypher.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/ZstdContext.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Key = Velkaron::Cryptography::MonoCypher::Key;

struct Options {
  std::string name;
  std::string keyFile;
  std::string manifest;
  std::string output;
  bool compress = false;
};

struct Entry {
  std::string name;
  std::string path;
};

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

constexpr const char* kUsage = "usage: --name NAME --key-file FILE --manifest FILE --output FILE.cpp [--compress]";

Options parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        fail("missing value after " + argument);
      return argv[++i];
    };
    if (argument == "--name")
      options.name = value();
    else if (argument == "--key-file")
      options.keyFile = value();
    else if (argument == "--manifest")
      options.manifest = value();
    else if (argument == "--output")
      options.output = value();
    else if (argument == "--compress")
      options.compress = true;
    else
      fail("unknown argument " + argument +
           Velkaron::NearestName::didYouMean(argument, {"--name", "--key-file", "--manifest", "--output", "--compress"}));
  }
  if (options.name.empty() || options.keyFile.empty() || options.manifest.empty() || options.output.empty())
    fail(kUsage);
  return options;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    fail("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Key readKey(const std::string& path) {
  const Bytes raw = readFile(path);
  const std::string hex(Velkaron::AsciiText::trimmed(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
  Key key{};
  size_t length = 0;
  if (hex.size() != key.size() * 2 ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length != key.size())
    fail("the resource key in " + path + " is not 64 hexadecimal digits");
  return key;
}

std::vector<Entry> readManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    fail("cannot read " + path);
  std::vector<Entry> entries;
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0)
      fail("malformed manifest line: " + line);
    Entry entry{line.substr(0, tab), line.substr(tab + 1)};
    if (!names.insert(entry.name).second)
      fail("entry listed twice: " + entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Key tableKey(const Key& buildKey, const std::string& name) {
  Key key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                     buildKey.data(), buildKey.size());
  return key;
}

Bytes encipher(const Bytes& plain, const Key& key) {
  return Velkaron::Cryptography::MonoCypher::encrypt(Velkaron::ByteBufferView(plain.data(), plain.size()), key)
    .bytes();
}

// Bytes as a string literal made of \x escapes only (so no following character can extend an
// escape), split over lines.
void writeLiteral(std::ostream& out, const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  constexpr size_t perLine = 32;
  if (bytes.empty()) {
    out << "\"\"";
    return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % perLine == 0)
      out << (i == 0 ? "\n  \"" : "\"\n  \"");
    out << "\\x" << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
  }
  out << '"';
}

void writeByteArray(std::ostream& out, const char* name, const Key& bytes) {
  out << "const unsigned char " << name << "[" << bytes.size() << "] = {";
  for (size_t i = 0; i < bytes.size(); ++i)
    out << (i % 16 == 0 ? "\n  " : " ") << static_cast<int>(bytes[i]) << ",";
  out << "\n};\n";
}

// C++ text for an entry name: printable ASCII only, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e)
      fail("entry name with a character outside printable ASCII: " + text);
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + '"';
}

std::string generate(const Options& options, const std::vector<Entry>& entries, const Key& key) {
  Velkaron::Compression::zstd::Context zstd;
  std::ostringstream out;
  out << "// Generated by velkaron-embed-resources from " << options.manifest << ". Do not edit.\n"
      << "#include \"embedded/" << options.name << "Resources.h\"\n\n"
      << "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
      << "namespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    Bytes plain = readFile(entries[i].path);
    if (options.compress)
      plain = zstd.compress(Velkaron::ByteBufferView(plain.data(), plain.size()), 19).bytes();
    out << "// " << quoted(entries[i].name) << "\nconst uint8_t entry" << i << "[] =";
    writeLiteral(out, encipher(plain, key));
    out << ";\n\n";
  }
  if (!entries.empty()) {
    out << "const Velkaron::Resource::EmbeddedEntry table[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
      out << "  {" << quoted(entries[i].name) << ", {entry" << i << ", sizeof(entry" << i << ") - 1}},\n";
    out << "};\n\n";
  }

  Key mask{};
  randombytes_buf(mask.data(), mask.size());
  Key masked{};
  for (size_t i = 0; i < key.size(); ++i)
    masked[i] = key[i] ^ mask[i];
  writeByteArray(out, "keyMask", mask);
  writeByteArray(out, "keyMasked", masked);

  out << "\n}  // namespace\n\n"
      << "namespace Velkaron::Embedded::" << options.name << " {\n\n"
      << "std::span<const Resource::EmbeddedEntry> entries() {\n"
      << (entries.empty() ? "  return {};\n" : "  return table;\n") << "}\n\n"
      << "std::array<uint8_t, 32> key() {\n"
      << "  // Read through volatile so the compiler cannot fold the halves into the key itself.\n"
      << "  const volatile unsigned char* mask = keyMask;\n"
      << "  const volatile unsigned char* masked = keyMasked;\n"
      << "  std::array<uint8_t, 32> key{};\n"
      << "  for (size_t i = 0; i < key.size(); ++i)\n"
      << "    key[i] = static_cast<uint8_t>(mask[i] ^ masked[i]);\n"
      << "  return key;\n"
      << "}\n\n"
      << "}  // namespace Velkaron::Embedded::" << options.name << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (Velkaron::CommandLineHelp::asked(argc, argv))
    return Velkaron::CommandLineHelp::printUsage(std::string("velkaron-embed-resources ") + kUsage + "\n");
  try {
    if (sodium_init() < 0)
      fail("libsodium could not be initialised");
    const Options options = parseArguments(argc, argv);
    // The source never replaces a file the run reads, and its place is checked before work.
    Velkaron::OutputGate gate;
    gate.addInput(options.keyFile, "the key file of this run");
    gate.addInput(options.manifest, "the manifest of this run");
    gate.addOutput({options.output, "--output"});
    gate.check();
    const Key key = tableKey(readKey(options.keyFile), options.name);
    const std::string source = generate(options, readManifest(options.manifest), key);
    // Written aside and renamed, so that a failed run leaves no half-written source.
    try {
      Velkaron::AtomicFileWriter::writeFile(options.output, source);
    } catch (const std::runtime_error& e) {
      fail("cannot write '" + options.output + "': " + e.what());
    }
    return Velkaron::ProgramOutput::exitCode(EXIT_SUCCESS);
  } catch (const std::exception& e) {
    std::cerr << "velkaron-embed-resources: " << e.what() << "\n";
    return EXIT_FAILURE;
  }
}
