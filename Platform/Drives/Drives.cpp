/*
 * Answers drive questions by reducing the root text to a letter and looking that letter up in the
 * configuration's drive table. The type comes from the table alone, while a label also needs the
 * drive's host folder to exist.
 */
#include "Platform/Drives/Drives.h"

#include <sys/stat.h>

#include "Platform/Config.h"

namespace Platform::Drives {
namespace {

// The letter of a root text, or 0.
char RootLetter(std::string_view root) {
  // Two or three characters pass: "E:", "E:\" and "E:/" do, "E:\setup" is too long.
  if (root.size() < 2 || root.size() > 3 || root[1] != ':') return 0;
  if (root.size() == 3 && root[2] != '\\' && root[2] != '/') return 0;
  const char c = root[0];
  if ((c < 'A' || c > 'Z') && (c < 'a' || c > 'z')) return 0;
  return c;
}

}  // namespace

uint32_t GetDriveType(std::string_view root) {
  const char letter = RootLetter(root);
  if (!letter) return kTypeNoRootDir;
  const auto drive = Config::GetDrive(letter);
  if (!drive) return kTypeNoRootDir;
  // The cast relies on Config::DriveType having the same numbers as the kType constants.
  return static_cast<uint32_t>(drive->type);
}

std::optional<std::string> GetVolumeLabel(std::string_view root) {
  const char letter = RootLetter(root);
  if (!letter) return std::nullopt;
  const auto drive = Config::GetDrive(letter);
  if (!drive) return std::nullopt;
  struct stat st {};
  if (::stat(drive->hostFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return drive->label;
}

void InsertDisc(char letter, std::string_view hostFolder, std::string_view label) {
  Config::SetDrive(letter, hostFolder, Config::DriveType::CdRom, label);
}

}  // namespace Platform::Drives
