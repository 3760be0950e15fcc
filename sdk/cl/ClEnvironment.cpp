/*
 * Decides whether the machine has a usable OpenCL device and describes it, or the reasons why
 * there is none. The full probe runs at most once to completion per process and its result is
 * shared by hasOpenCL() and deviceDescription(). hasOpenCLCached() can avoid it by reading an
 * answer from disk, stored with a key built from driver files and environment variables. A forced
 * answer overrides both yes-or-no queries, but neither the description nor the default handles,
 * which come from ClContext.
 */
#include "sdk/cl/ClEnvironment.h"

#include "sdk/cl/ClContext.h"
#include "sdk/cl/OpenClLibrary.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Velkaron {

namespace {

// The description names the chosen device when usable is true and otherwise holds the reason for
// the failure.
struct Probe {
  bool usable = false;
  std::string description;
};

// A text property of a platform or device (clGetPlatformInfo, clGetDeviceInfo); empty when
// it cannot be read.
template <typename Object, typename Info>
std::string infoText(cl_int (*query)(Object, Info, size_t, void*, size_t*), Object object,
                     std::type_identity_t<Info> what) {
  // The first query asks only for the length, the second fills a buffer of that size.
  size_t size = 0;
  if (query(object, what, 0, nullptr, &size) != CL_SUCCESS || size == 0)
    return {};
  std::string text(size, '\0');
  query(object, what, size, text.data(), nullptr);
  // The reported size counts the terminating zero, so the text is cut at the first one: 4 bytes
  // holding "abc" and a zero become 3 characters. If the second query writes nothing, the buffer
  // is still all zeros and the result is empty.
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

// A failed query reads as false, so a device that cannot answer is treated as lacking the feature.
cl_bool deviceFlag(cl_device_id device, cl_device_info what) {
  cl_bool value = CL_FALSE;
  if (VELKARON_CL(clGetDeviceInfo)(device, what, sizeof(value), &value, nullptr) != CL_SUCCESS)
    return CL_FALSE;
  return value;
}

// Why a device cannot be used, empty when it can.
std::string deviceProblem(cl_platform_id platform, cl_device_id device) {
  if (!deviceFlag(device, CL_DEVICE_AVAILABLE))
    return "not available";
  if (!deviceFlag(device, CL_DEVICE_COMPILER_AVAILABLE))
    return "no compiler";
  const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform),
                                              0};
  cl_int error = CL_SUCCESS;
  // The flags alone do not prove that a device works, so a context is made as a trial and released
  // at once.
  cl_context context = VELKARON_CL(clCreateContext)(properties, 1, &device, nullptr, nullptr, &error);
  if (!context || error != CL_SUCCESS)
    return fmt::format("no context (error {})", error);
  VELKARON_CL(clReleaseContext)(context);
  return {};
}

Probe runProbe() {
  cl_uint platformCount = 0;
  cl_int error = CL_SUCCESS;
  // A missing loader shows up as an exception at this first OpenCL call; it is turned into an
  // ordinary negative answer, so callers need not catch it.
  try {
    error = VELKARON_CL(clGetPlatformIDs)(0, nullptr, &platformCount);
  } catch (const std::runtime_error& missing) {  // no ICD loader installed
    return {false, fmt::format("No OpenCL ({})", missing.what())};
  }
  if (error != CL_SUCCESS || platformCount == 0)
    return {false, fmt::format("No OpenCL platform (the ICD loader reports error {} and {} platforms)", error,
                               platformCount)};
  std::vector<cl_platform_id> platforms(platformCount);
  VELKARON_CL(clGetPlatformIDs)(platformCount, platforms.data(), nullptr);
  std::vector<std::string> problems;
  // Stops at the first device without a problem. Until then each failure adds one entry, so that
  // the final text can explain every rejected device and every platform without devices.
  for (cl_platform_id platform : platforms) {
    const std::string platformName = infoText(VELKARON_CL(clGetPlatformInfo), platform, CL_PLATFORM_NAME);
    cl_uint deviceCount = 0;
    if (VELKARON_CL(clGetDeviceIDs)(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &deviceCount) != CL_SUCCESS ||
        deviceCount == 0) {
      problems.push_back(platformName + ": no device");
      continue;
    }
    std::vector<cl_device_id> devices(deviceCount);
    VELKARON_CL(clGetDeviceIDs)(platform, CL_DEVICE_TYPE_ALL, deviceCount, devices.data(), nullptr);
    for (cl_device_id device : devices) {
      const std::string deviceName = infoText(VELKARON_CL(clGetDeviceInfo), device, CL_DEVICE_NAME);
      if (const std::string problem = deviceProblem(platform, device); !problem.empty()) {
        problems.push_back(fmt::format("{}: {}: {}", platformName, deviceName, problem));
        continue;
      }
      return {true, fmt::format("{}: {} ({})", platformName, deviceName,
                                infoText(VELKARON_CL(clGetDeviceInfo), device, CL_DEVICE_VERSION))};
    }
  }
  std::string text = "No usable OpenCL device";
  // The first entry follows a colon and later ones a semicolon, as in "No usable OpenCL device: A:
  // no device; B: C: no compiler".
  for (size_t i = 0; i < problems.size(); ++i)
    text += (i ? "; " : ": ") + problems[i];
  return {false, text};
}

// The static is initialised once, even with several threads calling, so the probe and its log line
// are not repeated. A driver installed while the process runs is therefore not noticed here.
const Probe& probe() {
  static const Probe result = [] {
    Probe p = runProbe();
    Log::log(p.usable ? Log::Debug : Log::Info, "ClEnvironment", p.description);
    return p;
  }();
  return result;
}

namespace fs = std::filesystem;

// An unset variable and an empty one give the same result, so callers cannot tell them apart.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Name, size and modification time of a file, or "-" when it is missing.
std::string fileStamp(const fs::path& file) {
  // The error_code overloads keep a missing file from throwing. Its "-" stamp still enters the
  // key, so the key changes once the file appears.
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error)
    return file.string() + " -";
  const auto time = fs::last_write_time(file, error);
  return fmt::format("{} {} {}", file.string(), size, error ? 0 : time.time_since_epoch().count());
}

// The ICD files the loader reads: OCL_ICD_VENDORS (a folder or one file) when set, else the
// system's vendor folder; each with its stamp and the stamp of the library it names.
std::string vendorStamps() {
  const std::string vendors = environmentValue("OCL_ICD_VENDORS");
  const fs::path place = vendors.empty() ? fs::path("/etc/OpenCL/vendors") : fs::path(vendors);
  std::vector<fs::path> files;
  std::error_code error;
  // A place that does not exist also takes the else branch and is stamped as missing, so creating
  // the folder later changes the key.
  if (fs::is_directory(place, error)) {
    for (const auto& entry : fs::directory_iterator(place, error))
      if (entry.path().extension() == ".icd")
        files.push_back(entry.path());
  } else {
    files.push_back(place);
  }
  // Directory iteration has no fixed order; without sorting, the same files could give different
  // keys and the cache would miss for no reason.
  std::sort(files.begin(), files.end());
  std::string stamps;
  for (const fs::path& file : files) {
    stamps += fileStamp(file) + "\n";
    std::ifstream in(file);
    std::string library;
    // The first line of an ICD file names the driver library. Stamping that too catches a driver
    // replaced while its ICD file stays the same. An unreadable or empty file leaves the name
    // empty and adds no second stamp.
    std::getline(in, library);
    if (!library.empty())
      stamps += "  " + fileStamp(library) + "\n";
  }
  return stamps;
}

// What decides the probe's answer on this machine, as one text.
std::string probeKey() {
  // Changing this first line makes every existing cache file mismatch, which is the way to discard
  // old answers when the meaning of the probe changes.
  std::string key = "opencl-probe 1\n" + vendorStamps();
  for (const char* name : {"OCL_ICD_VENDORS", "OPENCL_VENDOR_PATH", "OCL_ICD_FILENAMES", "POCL_DEVICES"})
    key += fmt::format("{}={}\n", name, environmentValue(name));
  return key;
}

// XDG_CACHE_HOME takes precedence over the .cache folder in HOME. With neither set the path is
// empty, and hasOpenCLCached() then works without a cache.
fs::path probeCacheFile() {
  const std::string cache = environmentValue("XDG_CACHE_HOME");
  const std::string home = environmentValue("HOME");
  if (cache.empty() && home.empty())
    return {};
  const fs::path folder = cache.empty() ? fs::path(home) / ".cache" : fs::path(cache);
  return folder / "Velkaron" / "opencl-probe";
}

// The cached answer when the cache holds `key`; nothing otherwise.
std::optional<bool> readCachedAnswer(const fs::path& file, const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A valid file is the key, one answer character and a newline, so a key of 200 bytes needs
  // exactly 202. Comparing the whole key rejects stale and cut-off files alike.
  if (content.size() != key.size() + 2 || content.compare(0, key.size(), key) != 0 || content.back() != '\n')
    return std::nullopt;
  const char answer = content[key.size()];
  if (answer != '0' && answer != '1')
    return std::nullopt;
  return answer == '1';
}

// Stores the answer; a cache that cannot be written only means the next listing probes again.
void writeCachedAnswer(const fs::path& file, const std::string& key, bool usable) {
  try {
    // On a first run the folder may not exist yet.
    fs::create_directories(file.parent_path());
    AtomicFileWriter writer(file.string());
    writer.write(key + (usable ? "1\n" : "0\n"));
    writer.commit();
  } catch (const std::exception& e) {
    Log::log(Log::Debug, "ClEnvironment", fmt::format("the OpenCL probe's answer is not cached: {}", e.what()));
  }
}

// -1: not forced, 0: forced off, 1: forced on.
std::atomic<int> forced{-1};

}  // namespace

bool ClEnvironment::hasOpenCL() {
  // Read once into a local, so both tests see the same value even if another thread calls
  // forceOpenCL() in between.
  const int f = forced.load();
  if (f >= 0)
    return f == 1;
  return probe().usable;
}

// Tries the forced answer, then the file, then the real probe. A forced answer returns before the
// file is touched, so it does not replace the stored one.
bool ClEnvironment::hasOpenCLCached() {
  const int f = forced.load();
  if (f >= 0)
    return f == 1;
  const fs::path file = probeCacheFile();
  if (file.empty())
    return hasOpenCL();
  // The key is taken before the probe and stored with its answer. If a driver changes in the
  // meantime, the stored key is already out of date and the next call probes again.
  const std::string key = probeKey();
  if (const std::optional<bool> cached = readCachedAnswer(file, key))
    return *cached;
  const bool usable = hasOpenCL();
  writeCachedAnswer(file, key, usable);
  return usable;
}

void ClEnvironment::forceOpenCL(std::optional<bool> available) {
  // An empty optional stores -1, which hands the decision back to the probe.
  forced.store(available ? (*available ? 1 : 0) : -1);
}

// Forcing has no effect here: the text describes what the probe found, and ClContext uses it as
// its exception message.
std::string ClEnvironment::deviceDescription() {
  return probe().description;
}

ClEnvironment& ClEnvironment::defaultEnvironment() {
  static ClEnvironment environment;
  return environment;
}

// These three create the shared context on first use and throw when no device works, whatever
// forceOpenCL() was told.
cl_context ClEnvironment::defaultContext() const { return ClContext::get().context(); }
cl_device_id ClEnvironment::defaultDevice() const { return ClContext::get().device(); }
cl_command_queue ClEnvironment::defaultQueue() const { return ClContext::get().queue(); }

}  // namespace Velkaron
