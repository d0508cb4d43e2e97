/*
 * Carries out script tags that change shared installer state or write to the install log, without
 * installing files themselves. Start tags refuse attributes before allocating anything, end tags
 * ignore them, and both hand the new operation to the caller through out. The phase methods then
 * act on singletons: passes and nonfatal blocks move counters in InstallerState, while the pair
 * around an install writes the heading in Preflight, registers the log in ConflictCheck and
 * reports success in Postflight. The heading's time comes from one process-wide clock setting that
 * a caller can replace.
 */
#include "Scope/BlockOperations.h"

#include <mutex>

#include "Engine/Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Operations/ConflictSettings.h"

namespace {

// Keeps the replaceable clock beside the mutex that guards it. An empty source stands for the
// system clock.
struct ClockSetting {
  std::mutex lock;
  BeginInstall::LocalTimeSource source;
};

// A function-local static is built on first use, so a call made during static initialization still
// finds it constructed.
ClockSetting& Clock() {
  static ClockSetting clock;
  return clock;
}

std::tm SystemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's buffer, so threads do not share a static result as they would
  // with std::localtime.
  localtime_r(&now, &local);
  return local;
}

std::tm CurrentLocalTime() {
  // The source is copied under the lock and called after its release. A source that itself calls
  // SetLocalTimeSource would otherwise deadlock on the mutex, which is not recursive.
  BeginInstall::LocalTimeSource source;
  {
    std::lock_guard<std::mutex> hold(Clock().lock);
    source = Clock().source;
  }
  return source ? source() : SystemLocalTime();
}

}  // namespace

// --- OpenPass ------------------------------------------------------------------------

InstallerStatus OpenPass::Create(FileOperation*& out, const XML_Char** attributes) {
  // Refusing before the allocation leaves out untouched and nothing to free.
  InstallerStatus refused = RefuseAttributes(attributes, "OpenPass");
  if (refused.IsError()) return refused;
  out = new OpenPass;
  return InstallerStatus::Success();
}

InstallerStatus OpenPass::NextPass() {
  InstallerState& state = InstallerState::Instance();
  // Starting from 0, two pass tags in one walk give 1 and then 2.
  state.SetPassNumber(state.GetPassNumber() + 1);
  return InstallerStatus::Success();
}

// --- Nonfatal blocks -----------------------------------------------------------------

InstallerStatus BeginNonfatal::Create(FileOperation*& out, const XML_Char** attributes) {
  InstallerStatus refused = RefuseAttributes(attributes, "BeginNonfatal");
  if (refused.IsError()) return refused;
  out = new BeginNonfatal;
  return InstallerStatus::Success();
}

InstallerStatus BeginNonfatal::Execute() {
  // Must be balanced by EndNonfatal::Execute, or the operations after the block would run as
  // nonfatal too.
  InstallerState::Instance().BeginNonfatal();
  return InstallerStatus::Success();
}

InstallerStatus EndNonfatal::Create(FileOperation*& out, const XML_Char**) {
  out = new EndNonfatal;
  return InstallerStatus::Success();
}

InstallerStatus EndNonfatal::Execute() {
  InstallerState::Instance().EndNonfatal();
  return InstallerStatus::Success();
}

// --- BeginInstall ----------------------------------------------------------------------

InstallerStatus BeginInstall::Create(FileOperation*& out, const XML_Char** attributes) {
  InstallerStatus refused = RefuseAttributes(attributes, "BeginInstall");
  if (refused.IsError()) return refused;
  out = new BeginInstall;
  return InstallerStatus::Success();
}

void BeginInstall::SetLocalTimeSource(LocalTimeSource source) {
  std::lock_guard<std::mutex> hold(Clock().lock);
  Clock().source = std::move(source);
}

// Takes the names from fixed tables because strftime would follow the locale. Weekday 6, month 11,
// day 5, 7:08:09 and tm_year 126 give "Sat Dec 05 07:08:09 2026".
std::string BeginInstall::FormatTime(const std::tm& time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = time.tm_wday >= 0 && time.tm_wday < 7 ? kDays[time.tm_wday] : "???";
  const char* month = time.tm_mon >= 0 && time.tm_mon < 12 ? kMonths[time.tm_mon] : "???";
  return StringPrintf("%s %s %02d %02d:%02d:%02d %d", day, month, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec,
                      time.tm_year + 1900);
}

std::string BeginInstall::GetTitleSuffix() {
  const Conditions& conditions = Conditions::Instance();
  // The first condition that is set wins, so the order matters: with MigrationInstallXV and
  // FullInstallXV both set, the title names the 2.x.x migration.
  if (conditions.IsSet("MigrationInstallXV")) return " - 2.x.x Migration Installer";
  if (conditions.IsSet("24xMigrationInstallXV")) return " - 2.4.x Migration Installer";
  if (conditions.IsSet("FullInstallXV")) return " - Full Installer";
  return std::string();
}

InstallerStatus BeginInstall::Preflight() {
  const std::string time = FormatTime(CurrentLocalTime());
  const std::string title = InstallerProductData::Instance().Expand("{DisplayProductName}") + GetTitleSuffix();
  const std::string location = ToNativePath(InstallerState::Instance().GetInstallLocation());
  // The arguments must keep the order of the placeholders: title, location, time.
  InstallLog::Instance().Write(LocalizedText("{Installing%sTo%sOn%s}", title, location, time));
  return InstallerStatus::Success();
}

// --- FinishInstall ------------------------------------------------------------------

InstallerStatus FinishInstall::Create(FileOperation*& out, const XML_Char**) {
  out = new FinishInstall;
  return InstallerStatus::Success();
}

InstallerStatus FinishInstall::ConflictCheck() {
  const std::string path = InstallLog::GetFilePath();
  // An empty path means that there is no log file to stage, which is not an error.
  if (path.empty()) return InstallerStatus::Success();
  // Registered as optional so that a conflict is at most a warning; the
  // install does not depend on its log.
  ConflictManager::Instance().RegisterFile(1, "", ToNativePath(path), UninstallInfo::Normal(),
                                           ConflictResolution::Replace(), true);
  return InstallerStatus::Success();
}

// The closing message travels in the returned status; nothing is written to the log here.
InstallerStatus FinishInstall::Postflight() { return LocalizedMessage("{InstallSuccessful}"); }
