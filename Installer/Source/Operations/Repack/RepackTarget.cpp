/*
 * Supplies the archive methods of the base target as refusals: each returns an error naming the
 * method called, so archive work succeeds only on a target that overrides them.
 */
#include "Repack/RepackTarget.h"

RepackTarget::RepackTarget(const ConflictResolution& conflict, const UninstallInfo& uninstall)
    : conflict_(conflict), uninstall_(uninstall) {}

RepackTarget::~RepackTarget() = default;

InstallerStatus RepackTarget::NotAnArchive(const char* method) {
  return InstallerStatus::Error(std::string("Current target is not an TQX archive. (RepackTarget::") + method + ")");
}

InstallerStatus RepackTarget::OpenCompressor(uint32_t, uint32_t, GrFileHandle& handle) {
  // Cleared before the error returns, so the caller is not left with an old handle.
  handle = nullptr;
  return NotAnArchive("OpenCompressor");
}

InstallerStatus RepackTarget::DoTQXCopy(GrFileHandle, std::string_view) { return NotAnArchive("DoTQXCopy"); }

InstallerStatus RepackTarget::GetTQXArchive(uint32_t& archive) {
  archive = 0;
  return NotAnArchive("GetTQXArchive");
}
