/*
 * Runs a small fill kernel and some image transfers on the OpenCL device to pin how programs
 * rebuild, how work sizes are rounded, how data moves between host and device and where compiler
 * warnings go. The tests share a fixture that skips them when no device is usable. runFill makes a
 * kernel from the program's current build, launches it and reads the buffer back, so its result
 * shows which build is in force. standardErrorOf redirects the standard error of the process
 * around a build for the warning test.
 */
#include "sdk/cl/ClContext.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

using namespace Velkaron;

namespace {

// Writes VALUE (a define, 1 when absent) into the first `count` entries of a buffer.
constexpr const char* fillSource = R"(
#ifndef VALUE
#define VALUE 1
#endif
__kernel void fill(unsigned int count, __global float* out) {
  size_t i = get_global_id(0);
  if (i < count)
    out[i] = VALUE;
}
)";

class ClProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << ClEnvironment::deviceDescription();
  }
};

// `bufferSize` must be at least `count`, since the kernel guards its index against `count` and not
// against the buffer's size. The callers expect 0 in the entries past `count`, so they depend on a
// buffer created without host data reading as zeros.
std::vector<float> runFill(const ClProgram& program, unsigned int count, size_t bufferSize) {
  ClImage out(ClImage::Buffer, ClImage::ReadWrite, ImageDescriptor(PixelType::Float, static_cast<int>(bufferSize), 1),
              nullptr);
  auto kernel = program.createSPKernel("fill");
  size_t global = count;
  // The size may be rounded up here, which is why `count` travels separately as argument 0 instead
  // of being taken from the global size.
  kernel->computeKernelWorkSize(1, &global);
  kernel->setArgument(0, count);
  kernel->setArgument(1, out);
  kernel->run({global});
  std::vector<float> values(bufferSize);
  out.read(values.data());
  return values;
}

TEST_F(ClProgramTest, SetDefinesRebuildsTheProgramAndKeepsItOnFailure) {
  ClProgram program(fillSource);
  EXPECT_EQ(runFill(program, 4, 5), (std::vector<float>{1, 1, 1, 1, 0}));
  program.setDefines("#define VALUE 7\n");
  EXPECT_EQ(program.defines(), "#define VALUE 7\n");
  EXPECT_EQ(runFill(program, 4, 5), (std::vector<float>{7, 7, 7, 7, 0}));
  // A define that breaks the source: the error carries the build log, the old build stays.
  try {
    // VALUE becomes `)`, so the kernel's assignment expands to `out[i] = );`, which cannot
    // compile.
    program.setDefines("#define VALUE )\n");
    FAIL() << "a broken define built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("building failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(program.defines(), "#define VALUE 7\n");
  EXPECT_EQ(runFill(program, 2, 3), (std::vector<float>{7, 7, 0}));
}

TEST_F(ClProgramTest, WorkSizeRoundsToLocalGroupsOrStaysAndIsNeverEmpty) {
  ClProgram program(fillSource);
  auto kernel = program.createSPKernel("fill");
  size_t global = 2560;
  kernel->computeKernelWorkSize(1, &global);
  EXPECT_EQ(global, 2560u);
  // An empty launch is raised to one item, while the 2560 above stayed as it was because no local
  // size was given.
  global = 0;
  kernel->computeKernelWorkSize(1, &global);
  EXPECT_EQ(global, 1u);
  global = 100;
  size_t local = 16;
  kernel->computeKernelWorkSize(1, &global, &local);
  // 100 is not a multiple of 16, so the size has to grow to one, such as 112; the exact multiple
  // is left open. The remainder uses `local` as it stands after the call, since its address was
  // passed.
  EXPECT_EQ(global % local, 0u);
  EXPECT_GE(global, 100u);
  // A rounded-up launch writes only the true count (the kernel guards its index).
  EXPECT_EQ(runFill(program, 3, 4), (std::vector<float>{1, 1, 1, 0}));
  // `global` is a single value, so a call that went on to read four sizes would run past it.
  EXPECT_THROW(kernel->computeKernelWorkSize(4, &global), std::invalid_argument);
}

TEST_F(ClProgramTest, ImagesOverHostMemoryUploadAndDownload) {
  std::vector<unsigned int> indices(6);
  std::iota(indices.begin(), indices.end(), 10u);
  ClImage buffer(ClImage::Buffer, ClImage::ReadWrite, ImageDescriptor(PixelType::UInt, 6, 1), indices.data());
  std::vector<unsigned int> back(6);
  buffer.read(back.data());
  EXPECT_EQ(back, indices);
  // The host array changes after the buffer was made and is handed over again by update, so the 99
  // has to come back through a new download.
  indices[2] = 99;
  buffer.update(indices.data(), true);
  auto image = buffer.download();
  EXPECT_EQ(static_cast<const unsigned int*>(image->data())[2], 99u);

  auto volume = MemImage::create(ImageDescriptor(PixelType::UByte, 3, 2, 2));
  // 3 * 2 * 2 gives 12 voxels, and the largest value, 11 * 20 = 220, still fits a byte. Index 11
  // is the last voxel of the second slice, so reading 220 there shows that the whole depth was
  // carried.
  for (int i = 0; i < 12; ++i)
    static_cast<unsigned char*>(volume->data())[i] = static_cast<unsigned char>(i * 20);
  ClImage texture(ClImage::Image, ClImage::ReadWrite, *volume);
  EXPECT_EQ(texture.access(), ClImage::ReadWrite);
  auto copy = texture.download();
  EXPECT_EQ(static_cast<const unsigned char*>(copy->data())[11], 220);
}

TEST_F(ClProgramTest, DefaultEnvironmentIsTheSharedContext) {
  const ClEnvironment& environment = ClEnvironment::defaultEnvironment();
  // Addresses are compared, so both calls must return the same object and not an equal copy.
  EXPECT_EQ(&environment, &ClEnvironment::defaultEnvironment());
  EXPECT_EQ(environment.defaultContext(), ClContext::get().context());
  EXPECT_EQ(environment.defaultDevice(), ClContext::get().device());
  EXPECT_EQ(environment.defaultQueue(), ClContext::get().queue());
}

/// A source the compiler warns about ('A' macro redefined), new to PoCL's cache of built
/// programs in every build, which would otherwise not compile it again.
std::string sourceWithAWarning() {
  // The counter separates two sources made within one clock tick; the process id and the time
  // separate runs.
  static int builds = 0;
  return "// " + std::to_string(::getpid()) + " " +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + " " + std::to_string(++builds) +
         "\n#define A 1\n#define A 2\n__kernel void k(__global float* out) { out[0] = A; }\n";
}

/// What `build` wrote to the standard error (the process's terminal) while it ran.
template <typename Build>
std::string standardErrorOf(Build build) {
  // Text buffered earlier must leave before the swap, or it would end up in the capture.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  // Keeps the real standard error open, because dup2 closes what the descriptor referred to
  // before.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  build();
  // Flushed while the descriptor still points at the capture; text left in the buffer would
  // otherwise reach the terminal after the restore.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its file offset with `capture`, and the writes left it at the
  // end.
  std::rewind(capture);
  std::string text;
  for (int c; (c = std::fgetc(capture)) != EOF;)
    text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

TEST_F(ClProgramTest, TheCompilersWarningsGoToTheDebugLogNeverToTheTerminal) {
  // The threshold is static state, so it is saved here and put back right after the build.
  const int threshold = Log::threshold();
  Log::setThreshold(Log::Info);
  const std::string terminal = standardErrorOf([] { ClProgram program(sourceWithAWarning()); });
  Log::setThreshold(threshold);
  EXPECT_EQ(terminal.find("warning"), std::string::npos) << terminal;

  Log::Capture log;  // keeps debug lines
  ClProgram program(sourceWithAWarning());
  EXPECT_EQ(log.count(Log::Debug, "ClProgram", "'A' macro redefined"), 1u);
}

}  // namespace
