#pragma once
// A test data root for patch planning: an install folder "C:\Games\Velmora
// II\" and an installer folder "C:\Setup\", archives written there with the
// test-side TQX builder, and every once-per-process answer of the planner
// forgotten before and after each test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallLocation.h"
#include "Engine/InstallerState.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Patching/ComponentVersion.h"
#include "Patching/InstalledProduct.h"
#include "Patching/PatchCommand.h"
#include "Patching/ProductLayout.h"
#include "Patching/SourceDiscovery.h"
#include "Platform/Config.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace PlanningTest {

inline constexpr const char* kInstall = "C:\\Games\\Velmora II\\";
inline constexpr const char* kInstallHost = "Games/Velmora II/";
inline constexpr const char* kSetup = "C:\\Setup\\";

inline void ForgetPlanning() {
  PatchValues::Instance().Reset();
  InstallerState::Instance().SetBundleState(0);
  ProductLayout::Instance().Reset();
  InstalledProductState::Instance().Reset();
  PlanCodesState::Instance().Reset();
  StartupValues::Instance().Reset();
  ExistingGameData::Instance().Reset();
  InstallerLocalization::Instance().Clear();
  InstallerProductData::Instance().Clear();
  DestroyComponentRegistry();
  for (uint32_t row : {CommandLine::kForceIncremental, CommandLine::kExternalPatchCmd})
    CommandLine::Instance().OnOption(row, CommandLine::OptionName(row), "");
}

// Every archive the archive library has open, in its order.
inline std::vector<uint32_t> OpenArchives() {
  std::vector<uint32_t> out;
  for (uint32_t h = FindOpenArchive(0); h; h = FindOpenArchive(h)) out.push_back(h);
  return out;
}

inline TestSupport::Tqx::BuildFile File(std::string name, std::string data) {
  TestSupport::Tqx::BuildFile f;
  f.name = std::move(name);
  f.data = std::move(data);
  return f;
}

inline TestSupport::Tqx::BuildFile DeleteMarker(std::string name) {
  TestSupport::Tqx::BuildFile f;
  f.name = std::move(name);
  f.deleted = true;
  return f;
}

class Planning : public ::testing::Test {
 protected:
  void SetUp() override { ForgetPlanning(); }
  void TearDown() override {
    for (uint32_t h : opened_) GrFileCloseArchive(h);
    ForgetPlanning();
  }

  // A host file below C:\ (relative with "/").
  std::string Write(const std::string& relative, const std::string& bytes) {
    TestSupport::WriteHostFile(root_.Host(relative), bytes);
    return "C:\\" + ReplaceSlashes(relative);
  }
  // A file of the install folder.
  std::string Install(const std::string& relative, const std::string& bytes) {
    return Write(kInstallHost + relative, bytes);
  }
  std::string InstallArchive(const std::string& relative, const std::vector<TestSupport::Tqx::BuildFile>& files) {
    return Install(relative, TestSupport::Tqx::BuildArchive(files));
  }
  // Writes an archive and opens it (closed at the end of the test).
  uint32_t OpenNewArchive(const std::string& relative, const std::vector<TestSupport::Tqx::BuildFile>& files,
                          int32_t priority = 1000) {
    const std::string path = Write(relative, TestSupport::Tqx::BuildArchive(files));
    uint32_t h = 0;
    EXPECT_TRUE(GrFileOpenArchive(path.c_str(), priority, 0, &h)) << path;
    if (h) opened_.push_back(h);
    return h;
  }

  static std::string ReplaceSlashes(std::string text) {
    for (char& c : text)
      if (c == '/') c = '\\';
    return text;
  }

  TestSupport::ScopedDataRoot root_;
  std::vector<uint32_t> opened_;
};

}  // namespace PlanningTest
