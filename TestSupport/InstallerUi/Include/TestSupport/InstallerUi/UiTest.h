#pragma once
// A clean installer for each test: a data root of its own, empty symbol
// tables and conditions, engine flags cleared, the user interface behind the
// engine's seam, and recording progress-window and prompt services.

#include <gtest/gtest.h>

#include "Engine/Conditions.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/UiServices.h"
#include "TestSupport/InstallerUi/RecordingServices.h"
#include "TestSupport/InstallerUi/UiThread.h"
#include "TestSupport/TempDir.h"
#include "UI/Main/EngineUiServices.h"

namespace TestSupport::InstallerUi {

inline void ClearInstallerState() {
  Conditions::Instance().Clear();
  InstallerLocalization::Instance().Clear();
  PageLocalization::Instance().Clear();
  InstallerProductData::Instance().Clear();
  InstallerState::Instance().SetProgressCaption("");
  StartupValues::Instance().Reset();
  InstallerEngine& engine = InstallerEngine::Instance();
  engine.SetInstalling(false);
  engine.SetFinishing(false);
  engine.ClearPassFlags();
  ReleaseMediaFileMap();
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInstallerState();
    InstallerProductData::Instance().SetLoaded("ProductName", "Velmora II");
    RegisterEngineUiServices();
  }
  void TearDown() override {
    RegisterUiServices(nullptr);
    ClearInstallerState();
  }

  TestSupport::ScopedDataRoot root_;
  RecordingProgressWindow progress_;
  RecordingPrompts prompts_;
};

}  // namespace TestSupport::InstallerUi
