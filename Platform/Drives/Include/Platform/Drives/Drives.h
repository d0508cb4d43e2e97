#pragma once
// What the system asks of a drive: its type and its volume label, from the
// drive table of the platform configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Drives {

// Drive types as GetDriveType numbers them.
constexpr uint32_t kTypeNoRootDir = 1;
constexpr uint32_t kTypeRemovable = 2;
constexpr uint32_t kTypeFixed = 3;
constexpr uint32_t kTypeCdRom = 5;

// The type of the drive whose root is given ("X:\", "X:/" or "X:"); 1 for an
// unmapped letter or a text that names no root.
uint32_t GetDriveType(std::string_view root);

// The volume label of the root's drive ("" when it has none); none when the
// letter is unmapped or its host folder is missing (a drive without a disc).
std::optional<std::string> GetVolumeLabel(std::string_view root);

// Test media: the host folder appears as a CD-ROM drive holding a disc with
// that label.
void InsertDisc(char letter, std::string_view hostFolder, std::string_view label);

}  // namespace Platform::Drives
