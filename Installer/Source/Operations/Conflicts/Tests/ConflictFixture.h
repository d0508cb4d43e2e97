/*
 * Gives conflict tests a temporary host folder that the installer sees as drive D:, a
 * ConflictManager to run on it, and a way to compare the folder before and after. Tests lay files
 * through the host helpers, drive the manager with "D:\" paths, then compare two Snapshot results,
 * which are ordered maps and so can be checked with ==. SetUp has to run before the manager
 * touches a path, because it makes the drive mapping; a derived fixture that overrides it must
 * call it first.
 */
#pragma once
// A fresh conflict manager over a game folder mapped as drive D:, with host
// helpers to lay out and read back the tree.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "Engine/SymbolTable.h"
#include "Operations/ConflictManager.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

// Readable states in failure output.
inline void PrintTo(ConflictManager::State state, std::ostream* out) {
  // Indexed by the state's value, so the names must stay in enumerator order and grow with the
  // enum; a value from kStateCount up prints "?".
  static const char* names[] = {"Absent",       "FileDeleted",   "NewFile",   "FileReplaced",   "FolderOverFile",
                                "ExistingFile", "FolderDeleted", "NewFolder", "FileOverFolder", "ExistingFolder"};
  *out << (state < ConflictManager::kStateCount ? names[state] : "?");
}

namespace ConflictTest {

namespace fs = std::filesystem;

// One host file or folder as a snapshot sees it.
struct Node {
  bool folder = false;
  bool link = false;
  bool readOnly = false;
  std::string content;  // a file's SHA-256, a link's target
  // Compares all four fields, so a file whose bytes are unchanged still differs if its write
  // permission changed.
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

inline std::ostream& operator<<(std::ostream& out, const Node& node) {
  return out << (node.link     ? "link->"
                 : node.folder ? "folder"
                               : "file:")
             << (node.folder ? "" : node.content) << (node.readOnly ? " (read-only)" : "");
}

inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  // High half first: the byte 0x3a adds "3a", and the 32-byte digest gives 64 characters.
  for (unsigned char b : digest) text += {hex[b >> 4], hex[b & 15]};
  return text;
}

// Everything below a host folder, by relative path; links are not followed.
inline Tree Snapshot(const std::string& hostRoot) {
  Tree tree;
  std::error_code error;
  // The error_code forms do not throw: a root that cannot be opened gives the end iterator at once
  // and so an empty tree.
  for (auto it = fs::recursive_directory_iterator(hostRoot, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::path& path = it->path();
    Node node;
    // lstat describes a link itself, so a link to a folder is recorded as a link and not as a
    // folder.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    node.link = S_ISLNK(st.st_mode);
    node.folder = S_ISDIR(st.st_mode);
    // Read-only means that no write bit is set for owner, group or others: 0444 counts, 0644 does
    // not.
    node.readOnly = !node.link && (st.st_mode & 0222) == 0;
    if (node.link) {
      node.content = fs::read_symlink(path).string();
    } else if (!node.folder) {
      node.content = Sha256Hex(TestSupport::ReadHostFile(path.string()));
    }
    tree[fs::relative(path, hostRoot).string()] = node;
  }
  return tree;
}

class ConflictFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform::Config::SetDriveFolder('D', games_.Path());
    InstallerLocalization::Instance().Clear();
    InstallerProductData::Instance().Clear();
  }
  // Runs before games_ is destroyed, so the mapping never outlives the folder.
  void TearDown() override { Platform::Config::SetDriveFolder('D', ""); }

  // Host path of "D:\relative" (either separator).
  std::string Host(std::string_view relative) const {
    // The drive is not stripped: pass "G\Old\x.dat", without "D:\".
    std::string path = games_.Path() + "/" + std::string(relative);
    for (char& c : path) c = c == '\\' ? '/' : c;
    return path;
  }
  void WriteFile(std::string_view relative, std::string_view content) const {
    fs::create_directories(fs::path(Host(relative)).parent_path());
    TestSupport::WriteHostFile(Host(relative), content);
  }
  void MakeFolder(std::string_view relative) const { fs::create_directories(Host(relative)); }
  // 0555 keeps the execute bits, so a folder made read-only can still be entered.
  void MakeReadOnly(std::string_view relative) const { ::chmod(Host(relative).c_str(), 0555); }
  bool Exists(std::string_view relative) const {
    // With lstat a link whose target is gone still exists.
    struct stat st {};
    return ::lstat(Host(relative).c_str(), &st) == 0;
  }
  std::string Read(std::string_view relative) const { return TestSupport::ReadHostFile(Host(relative)); }
  Tree Snap() const { return Snapshot(games_.Path()); }

  ConflictManager::State StateOf(std::string_view key, int32_t level) const {
    ConflictManager::LevelEntry entry;
    // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void; after a
    // failed Inspect the returned state means nothing.
    EXPECT_TRUE(manager_.Inspect(key, level, entry)) << key;
    return entry.state;
  }
  std::string NameOf(std::string_view key, int32_t level) const {
    ConflictManager::LevelEntry entry;
    EXPECT_TRUE(manager_.Inspect(key, level, entry)) << key;
    return entry.name;
  }
  std::string PathAt(int32_t level, std::string_view key) {
    std::string path;
    // The base is empty, so the key has to carry the whole path.
    EXPECT_FALSE(manager_.GetPath(level, "", key, path).IsError()) << key;
    return path;
  }

  // Members are destroyed in reverse order, so manager_ goes while games_ and root_ still exist.
  TestSupport::ScopedDataRoot root_;
  TestSupport::TempDir games_;
  ConflictManager manager_;
  UninstallInfo normal_;
  ConflictResolution replace_{ConflictResolution::kReplace};
};

}  // namespace ConflictTest
