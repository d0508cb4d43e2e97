/*
 * Checks, table by table, how UninstallInfo and ConflictResolution turn setting texts into values,
 * which combinations they reject, and what status an existing file leads to. Statuses are compared
 * with their complete message, so wording and the method name at the end are part of what is
 * tested. The fixture clears the localization, and the expected messages therefore carry text
 * names in angle brackets, such as <ContactTechSupport>. The one product value it loads appears
 * inside such a name, as in <Velmora IIAlreadyInstalled>.
 */
#include <gtest/gtest.h>

#include <string>

#include "Engine/SymbolTable.h"
#include "Operations/ConflictSettings.h"

namespace {

class ConflictSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallerLocalization::Instance().Clear();
    InstallerProductData::Instance().Clear();
    // Has to follow the Clear above, which would otherwise drop the name that the
    // already_installed rows expect.
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
  }
  // The product data is shared by the whole process, so the name is removed again for the tests
  // that follow.
  void TearDown() override { InstallerProductData::Instance().Clear(); }
};

}  // namespace

// Names match exactly: a capital letter, a trailing space or an empty text is refused, and the
// type then falls back to kNormal.
TEST_F(ConflictSettings, UninstallTypes) {
  const struct {
    const char* text;
    UninstallInfo::Type type;
    bool known;
  } cases[] = {{"normal", UninstallInfo::kNormal, true},     {"skip", UninstallInfo::kSkip, true},
               {"defer", UninstallInfo::kDefer, true},       {"recursive", UninstallInfo::kRecursive, true},
               {"Recursive", UninstallInfo::kNormal, false}, {"", UninstallInfo::kNormal, false},
               {"skip ", UninstallInfo::kNormal, false}};
  for (const auto& c : cases) {
    // Starts at kDefer, which no refused row expects, so those rows prove that a bad text resets
    // the type and does not just leave it alone.
    UninstallInfo info(UninstallInfo::kDefer);
    const InstallerStatus status = info.SetUninstallType(c.text);
    EXPECT_EQ(info.GetType(), c.type) << c.text;
    if (c.known) {
      EXPECT_EQ(status, InstallerStatus::Success());
    } else {
      EXPECT_EQ(status, InstallerStatus::Error(std::string("Unrecognized uninstall type \"") + c.text +
                                               "\". <ContactTechSupport> (UninstallInfo::SetUninstallType)"));
    }
    // Skip is the one type that is not recorded; a refused text ends as kNormal and so is
    // recorded.
    EXPECT_EQ(info.IsRecorded(), c.type != UninstallInfo::kSkip);
  }
}

TEST_F(ConflictSettings, UninstallValidationAndAttributes) {
  const std::string onlyFolders =
      "You can only use recursive uninstallation on folders. <ContactTechSupport> (UninstallInfo::ValidateForFile)";
  // The same error comes from both validators and differs only in the method name. It quotes the
  // message raw, unlike the XML attribute, where quotes, ampersands and angle brackets are
  // escaped.
  auto messageOnly = [](const char* where) {
    return "You can only assign a message (such as \"Keep \"saves\" & <maps>?\") to a recursively uninstalled "
           "folder. <ContactTechSupport> (UninstallInfo::" +
           std::string(where) + ")";
  };
  const std::string message = "Keep \"saves\" & <maps>?";
  // For a file, the recursive type is reported first, with or without a message. A message on a
  // type that is not recursive fails for files and folders alike. In the XML, kNormal writes
  // nothing, and a message is written only with the recursive type: kSkip with a message gives
  // just type="skip".
  const struct {
    UninstallInfo::Type type;
    bool withMessage;
    std::string file, folder, xml;
  } cases[] = {
      {UninstallInfo::kNormal, false, "", "", ""},
      {UninstallInfo::kSkip, false, "", "", "type=\"skip\""},
      {UninstallInfo::kDefer, false, "", "", "type=\"defer\""},
      {UninstallInfo::kRecursive, false, onlyFolders, "", "type=\"recursive\""},
      {UninstallInfo::kRecursive, true, onlyFolders, "",
       "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; &lt;maps&gt;?\""},
      {UninstallInfo::kNormal, true, messageOnly("ValidateForFile"), messageOnly("ValidateForFolder"), ""},
      {UninstallInfo::kSkip, true, messageOnly("ValidateForFile"), messageOnly("ValidateForFolder"), "type=\"skip\""},
  };
  for (const auto& c : cases) {
    UninstallInfo info(c.type);
    if (c.withMessage) info.SetOptionMessage(message);
    EXPECT_EQ(info.ValidateForFile().GetMessage(), c.file);
    // An empty expected text stands for success, so the error flag must agree with it.
    EXPECT_EQ(info.ValidateForFile().IsError(), !c.file.empty());
    EXPECT_EQ(info.ValidateForFolder().GetMessage(), c.folder);
    EXPECT_EQ(info.ToXmlAttributes(), c.xml);
  }
  EXPECT_EQ(UninstallInfo::Normal().GetType(), UninstallInfo::kNormal);
  EXPECT_EQ(UninstallInfo::Defer().GetType(), UninstallInfo::kDefer);
}

// The text splits at its first slash, and later slashes belong to the message:
// "already_installed/Remove 1.0/1.1 first." gives the message "Remove 1.0/1.1 first.". A slash
// with nothing after it means no message. An unknown strategy becomes kWarn, yet its message is
// still taken, as "/replace" shows with the message "replace".
TEST_F(ConflictSettings, ConflictTexts) {
  const struct {
    const char* text;
    ConflictResolution::Strategy strategy;
    const char* message;
    bool known;
  } cases[] = {
      {"warn", ConflictResolution::kWarn, "", true},
      {"already_installed", ConflictResolution::kAlreadyInstalled, "", true},
      {"replace", ConflictResolution::kReplace, "", true},
      {"overlay_folders", ConflictResolution::kOverlayFolders, "", true},
      {"warn/Your saved games stay.", ConflictResolution::kWarn, "Your saved games stay.", true},
      {"already_installed/Remove 1.0/1.1 first.", ConflictResolution::kAlreadyInstalled, "Remove 1.0/1.1 first.", true},
      {"replace/", ConflictResolution::kReplace, "", true},
      {"Replace", ConflictResolution::kWarn, "", false},
      {"", ConflictResolution::kWarn, "", false},
      {"/replace", ConflictResolution::kWarn, "replace", false},
  };
  for (const auto& c : cases) {
    // Starts with another strategy and the message "old", so a row without a message proves that
    // Parse clears the earlier one.
    ConflictResolution conflict(ConflictResolution::kOverlayFolders, "old");
    const InstallerStatus status = conflict.Parse(c.text);
    EXPECT_EQ(conflict.GetStrategy(), c.strategy) << c.text;
    EXPECT_EQ(conflict.GetMessage(), c.message) << c.text;
    if (c.known) {
      EXPECT_EQ(status, InstallerStatus::Success()) << c.text;
    } else {
      // The error quotes the whole text, slash and message included, not just the strategy part.
      EXPECT_EQ(status, InstallerStatus::Error(std::string("Unrecognized conflict resolution \"") + c.text +
                                               "\". <ContactTechSupport> (ConflictResolution::Parse)"));
    }
  }
  EXPECT_EQ(ConflictResolution::Replace().GetStrategy(), ConflictResolution::kReplace);
}

// The read-only flag matters to warn and replace, which both turn into an error. The other two
// strategies fail the same way with either flag. A message in the setting takes the place of the
// default text, as in "warn/Overwriting.".
TEST_F(ConflictSettings, AFileThatExists) {
  const std::string overlay =
      "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
      "(ConflictResolution::ReplaceFile)";
  const struct {
    const char* text;
    bool readOnly;
    InstallerStatus expected;
  } cases[] = {
      {"warn", false, InstallerStatus::Warning("<FileD:\\G\\a.datWillBeOverwritten>")},
      {"warn/Overwriting.", false, InstallerStatus::Warning("Overwriting.")},
      {"warn", true, InstallerStatus::Error("<FileD:\\G\\a.datIsReadOnly>")},
      {"replace", false, InstallerStatus::Success()},
      {"replace", true, InstallerStatus::Error("<FileD:\\G\\a.datIsReadOnly>")},
      {"already_installed", false, InstallerStatus::Error("<Velmora IIAlreadyInstalled>")},
      {"already_installed", true, InstallerStatus::Error("<Velmora IIAlreadyInstalled>")},
      {"already_installed/Installed.", true, InstallerStatus::Error("Installed.")},
      {"overlay_folders", false, InstallerStatus::Error(overlay)},
      {"overlay_folders", true, InstallerStatus::Error(overlay)},
  };
  for (const auto& c : cases) {
    ConflictResolution conflict;
    // Stops the test on a refused text, since Parse would fall back to kWarn and the row would
    // then check the wrong strategy.
    ASSERT_EQ(conflict.Parse(c.text), InstallerStatus::Success());
    EXPECT_EQ(conflict.ReplaceFile("D:\\G\\a.dat", c.readOnly), c.expected) << c.text << " " << c.readOnly;
  }
}
