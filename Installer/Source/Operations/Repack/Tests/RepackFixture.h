/*
 * Gives the repack tests a fixture that builds source archives, runs install scripts on them and
 * reads the results back, either as host files or through the archive library. A test usually puts
 * its archives in the installer's folder, runs a script that names them, and compares the outputs
 * with the bytes it started from. Work orders can be recorded meanwhile through a process-wide
 * observer, which both the recorder and the fixture's teardown clear.
 */
#pragma once
// Repack scripts through the engine on a temporary data root: source
// archives built with TestSupport/Tqx in the installer's folder, outputs read
// back from the install location.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Corvane/Sys/Hash.h"
#include "Corvane/Sys/Md5.h"
#include "Engine/InstallerJobController.h"
#include "Engine/TQXArchive.h"
#include "Repack/JobChains.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Audio/Audio.h"
#include "TestSupport/Bsdiff/Bsdiff.h"
#include "TestSupport/Tools.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "Tests/ScriptHarness.h"
#include "Util/Patch/Patch.h"

namespace RepackTest {

using ScriptTest::Phase;
using ScriptTest::RunOptions;
using ScriptTest::RunResult;

// Random bytes (incompressible) or text-like bytes (compressible).
inline std::string Bytes(std::mt19937& rng, size_t size, bool text) {
  static const char kWords[] = "the quick brown fox jumps over the lazy dog velmora ";
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = text ? kWords[(i + rng() % 3) % (sizeof kWords - 1)] : static_cast<char>(rng());
  return out;
}

// A second of a stereo tone through oggenc, made once; "" without oggenc.
inline const std::string& OggBytes() {
  // A local static is initialized once, even with several threads, so the encoder runs at most
  // once per process. An empty string is kept as well, and later callers have to check for it.
  static const std::string bytes = [] {
    if (!TestSupport::HasTool("oggenc")) return std::string();
    TestSupport::TempDir dir;
    return TestSupport::Audio::OggEncode(dir, "tone", TestSupport::Audio::ToneWav(2, 22050, 22050));
  }();
  return bytes;
}

// Every file of one archive, as the library reads it.
struct ArchivedFile {
  // Stays false if the file could not be opened, which tells a missing file from an empty one.
  bool found = false;
  std::string content;
  bool compressed = false;
  // This and the digest are what the library reports for the file, not values computed from the
  // content read here.
  uint32_t crc = 0;
  Corvane::Md5Digest md5{};
  uint64_t stored = 0;
};

class RepackScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    // Adds the texts the repack code formats its messages from, as the tests compare whole
    // messages. It comes after the base set-up, which prepares the harness.
    for (const auto& [name, text] : MoreTexts()) texts.SetLoaded(name, text);
    InstallerJobController& jobs = InstallerState::Instance().GetJobController();
    // Sets the install marks, so tests of the backlog can rely on those two constants.
    jobs.SetBacklogLimits(InstallerJobController::kInstallLowMark, InstallerJobController::kInstallHighMark);
  }
  void TearDown() override {
    // An observer may refer to an object of the test body, which is gone by now, so it is cleared
    // before the rest is torn down.
    SetWorkOrderObserver({});
    ScriptFixture::TearDown();
  }

  // Each run is a new install: the pools a failed run cancelled take work again.
  RunResult Run(std::string_view script, const RunOptions& options = {}) {
    InstallerState::Instance().GetJobController().CreateWorkerPools();
    return ScriptFixture::Run(script, options);
  }

  // The deletion markers of an archive.
  static std::vector<std::string> DeletionMarkers(uint32_t archive) {
    std::vector<std::string> names;
    TQXEnumerator listing;
    // A listing that cannot be opened gives the same empty result as an archive without markers.
    if (listing.Open(archive, "", GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES | GRFILE_ENUM_DELETED).IsError())
      return names;
    for (;;) {
      std::string name;
      bool deleted = false;
      // An empty name marks the end of the listing; an error ends it too, and the names found so
      // far are returned.
      if (listing.Enumerate(name, deleted).IsError() || name.empty()) break;
      // The listing also yields live files, so only entries flagged as deleted are kept.
      if (deleted) names.push_back(name);
    }
    return names;
  }

  // The keys are text names that happen to contain format marks. A value has to take the same
  // arguments in the same order as its callers pass them.
  static std::map<std::string, std::string> MoreTexts() {
    return {
        {"Installing%s", "Installing %s"},
        {"ErrorWriting%s", "Error writing %s."},
        {"Error%dWriting%s", "Error %d writing %s."},
        {"CouldntOpenFile%s", "Couldn't open file %s."},
        {"Error%dClosing%s", "Error %d closing %s."},
        {"ErrorApplyingPatch%s", "Error applying patch to %s."},
        {"InstallFailed", "Installation failed."},
        {"WaitingForFileClose", "Waiting for a program to close."},
        {"FilesMustBeClosed", "Files must be closed."},
        {"PreparingToInstall", "Preparing to install."},
        {"File%sIsOver4GB", "File %s is over 4 GB."},
        {"Error%dGettingSizeOf%s", "Error %d getting the size of %s."},
        {"ErrorVerifying%sonDisk%s", "Error verifying %s on disk %s."},
        {"ErrorReading%s", "Error reading %s."},
        {"Error%dOpening%sInArchive%s", "Error %d opening %s in archive %s."},
        {"MediaError%dReading%sin%sonDisk%s", "Media error %d reading %s in %s on disk %s."},
    };
  }

  // A source archive in the installer's folder.
  void PutArchive(const std::string& name, const std::vector<TestSupport::Tqx::BuildFile>& files,
                  const TestSupport::Tqx::BuildOptions& options = {}) {
    WriteFile(std::string(kInstallerFolder) + name, TestSupport::Tqx::BuildArchive(files, options));
  }

  // The file below the install location as the library reads it.
  static ArchivedFile ReadArchived(uint32_t archive, const std::string& name) {
    ArchivedFile out;
    GrFileHandle file = nullptr;
    if (!GrFileOpenFile(archive, name.c_str(), 0, &file) || !file) return out;
    out.found = true;
    // A negative size is treated as 0, so the resize cannot be asked for a huge length.
    const int64_t size = GrFileGetFileSize(file);
    out.content.resize(size > 0 ? static_cast<size_t>(size) : 0);
    uint32_t got = 0;
    if (!out.content.empty()) GrFileReadFile(file, out.content.data(), static_cast<uint32_t>(out.content.size()), &got);
    // Cutting to the bytes really read turns a short or failed read into a content mismatch,
    // instead of hiding it behind zero bytes.
    out.content.resize(got);
    out.compressed = GrFileIsCompressed(file);
    out.crc = GrFileGetFileCrc(file);
    GrFileGetFileMd5(file, &out.md5);
    out.stored = GrFileGetCompressedSize(file);
    // Only the file is closed here. The archive still belongs to the caller.
    GrFileCloseFile(file);
    return out;
  }

  // Returns 0 if the archive cannot be opened, so callers assert on that before reading. They also
  // close the handle themselves.
  uint32_t OpenInstalledArchive(const std::string& relative) {
    uint32_t archive = 0;
    const std::string path = std::string(kInstallLocation) + relative;
    if (!GrFileOpenArchive(path.c_str(), 0, 0, &archive)) return 0;
    return archive;
  }

  std::string Installed(const std::string& relative) const {
    return TestSupport::ReadHostFile(Host(std::string(kInstallLocation) + relative));
  }

  // Every file below a host folder with its bytes, for before/after
  // comparisons.
  static std::map<std::string, std::string> Snapshot(const std::string& hostFolder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    // A folder that does not exist gives an empty map, so a snapshot can be taken before anything
    // is installed.
    if (!std::filesystem::exists(hostFolder, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hostFolder, error)) {
      const std::string relative = std::filesystem::relative(entry.path(), hostFolder).string();
      // Folders are listed too, with a fixed mark for content, so an empty folder left behind
      // shows up in a comparison.
      files[relative] = entry.is_regular_file() ? TestSupport::ReadHostFile(entry.path().string()) : "<folder>";
    }
    return files;
  }

  static uint32_t Crc(const std::string& bytes) { return Corvane::Crc32(bytes.data(), bytes.size(), 0); }
  static Corvane::Md5Digest Md5(const std::string& bytes) {
    Corvane::Md5Digest digest;
    Corvane::Md5Compute(&digest, bytes.data(), bytes.size());
    return digest;
  }
};

// Records the job types of every assigned work order.
class OrderRecorder {
 public:
  OrderRecorder() {
    // The observer keeps a pointer to this object, so the destructor has to remove it. The lock is
    // needed because a set-up job assigns its follow-up order from wherever it runs, which may be
    // a worker thread.
    SetWorkOrderObserver([this](const std::vector<uint32_t>& types) {
      std::lock_guard<std::mutex> hold(lock_);
      orders_.push_back(types);
    });
  }
  ~OrderRecorder() { SetWorkOrderObserver({}); }
  // Each order as "read dcmp writ".
  std::vector<std::string> Orders() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& order : orders_) {
      std::string text;
      for (uint32_t type : order) {
        if (!text.empty()) text += ' ';
        // A job type is four characters packed into one number with the first in the top byte:
        // 0x72656164 gives 72, 65, 61 and 64 in hex, which is "read". The cast keeps the low eight
        // bits of each shift.
        for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>(type >> shift);
      }
      out.push_back(text);
    }
    return out;
  }

 private:
  std::mutex lock_;
  // One entry per order, in the sequence in which the orders were assigned.
  std::vector<std::vector<uint32_t>> orders_;
};

}  // namespace RepackTest
