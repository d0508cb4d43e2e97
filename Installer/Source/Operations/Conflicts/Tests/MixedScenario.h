#pragma once
// One install of every kind of change over two passes, run the way the
// engine runs it: register, create the staged objects, write them (through
// the core file API, in two halves, as the write jobs would), put them into
// place, and undo when anything before the end failed.
//
// Before (below D:\G):  keep.dat (read-only), replace.dat, gone.dat,
//   twice.dat, Old\x.dat, Old\Sub\y.dat, Dir\inner.dat
// Pass 1: new New\a.dat and New\Deep\b.dat, replace.dat written, gone.dat
//   and Old deleted, twice.dat written, new empty folder Empty, folder Dir
//   replaced by a file Dir
// Pass 2: twice.dat written again, new New\c.dat, New\a.dat deleted

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Corvane/Sys/File.h"
#include "Operations/ConflictManager.h"

namespace ConflictTest {

struct MixedFill {
  int32_t level;
  const char* name;
  const char* content;
};

inline const std::vector<MixedFill>& MixedFills() {
  static const std::vector<MixedFill> fills = {
      {1, "New\\a.dat", "a made by pass 1"},
      {1, "New\\Deep\\b.dat", "b made by pass 1"},
      {1, "replace.dat", "replace.dat, new text"},
      {1, "twice.dat", "twice.dat from pass 1"},
      {1, "Dir", "Dir is a file now"},
      {2, "twice.dat", "twice.dat from pass 2"},
      {2, "New\\c.dat", "c made by pass 2"},
  };
  return fills;
}

inline void LayMixedTree(const std::string& games) {
  namespace fs = std::filesystem;
  auto write = [&](const char* relative, const char* content) {
    const fs::path path = fs::path(games) / relative;
    fs::create_directories(path.parent_path());
    TestSupport::WriteHostFile(path.string(), content);
  };
  write("G/keep.dat", "keep me");
  write("G/replace.dat", "replace.dat, old text");
  write("G/gone.dat", "gone");
  write("G/twice.dat", "twice.dat, old text");
  write("G/Old/x.dat", "x");
  write("G/Old/Sub/y.dat", "y");
  write("G/Dir/inner.dat", "inner");
  ::chmod((games + "/G/keep.dat").c_str(), 0444);
}

// What the tree holds after a successful install (relative host path ->
// content; folders map to "/").
inline const std::map<std::string, std::string>& MixedAfter() {
  static const std::map<std::string, std::string> after = {
      {"G", "/"},
      {"G/keep.dat", "keep me"},
      {"G/replace.dat", "replace.dat, new text"},
      {"G/twice.dat", "twice.dat from pass 2"},
      {"G/New", "/"},
      {"G/New/Deep", "/"},
      {"G/New/Deep/b.dat", "b made by pass 1"},
      {"G/New/c.dat", "c made by pass 2"},
      {"G/Empty", "/"},
      {"G/Dir", "Dir is a file now"},
  };
  return after;
}

inline bool RegisterMixed(ConflictManager& manager) {
  static const UninstallInfo normal;
  static const ConflictResolution replace(ConflictResolution::kReplace);
  const char* base = "D:\\G\\";
  InstallerStatus status;
  status.Merge(manager.RegisterFile(1, base, "New\\a.dat", normal, replace, false));
  status.Merge(manager.RegisterFile(1, base, "New\\Deep\\b.dat", normal, replace, false));
  status.Merge(manager.RegisterFile(1, base, "replace.dat", normal, replace, false));
  status.Merge(manager.DeleteFile(1, base, "gone.dat"));
  status.Merge(manager.DeleteFolder(1, base, "Old"));
  status.Merge(manager.RegisterFile(1, base, "twice.dat", normal, replace, false));
  status.Merge(manager.RegisterFolder(1, base, "Empty", normal, replace, false, true));
  status.Merge(manager.DeleteFolder(1, base, "Dir"));
  status.Merge(manager.RegisterFile(1, base, "Dir", normal, replace, false));
  status.Merge(manager.RegisterFile(2, base, "twice.dat", normal, replace, false));
  status.Merge(manager.RegisterFile(2, base, "New\\c.dat", normal, replace, false));
  status.Merge(manager.DeleteFile(2, base, "New\\a.dat"));
  return !status.IsError();
}

// Writes each staged file in two halves through the core file API.
inline bool FillMixed(ConflictManager& manager) {
  for (const MixedFill& fill : MixedFills()) {
    std::string staged;
    if (manager.GetPath(fill.level, "D:\\G\\", fill.name, staged).IsError()) return false;
    Corvane::FileHandle* handle = nullptr;
    if (!Corvane::File::Open(staged.c_str(), Corvane::kFileRead | Corvane::kFileWrite | Corvane::kFileMustExist,
                             &handle)) {
      return false;
    }
    const std::string_view content = fill.content;
    const size_t half = content.size() / 2;
    const bool written =
        Corvane::File::WriteCount(handle, content.data(), static_cast<uint32_t>(half)) &&
        Corvane::File::WriteCount(handle, content.data() + half, static_cast<uint32_t>(content.size() - half));
    Corvane::File::Close(handle);
    if (!written) return false;
  }
  return true;
}

struct MixedRun {
  bool registered = false;
  bool created = false;
  bool filled = false;
  bool resolved = false;
  ConflictManager::StatusList list;
  bool Succeeded() const { return registered && created && filled && resolved; }
};

// The engine's sequence, with its undo on failure.
inline MixedRun RunMixedInstall(ConflictManager& manager) {
  MixedRun run;
  manager.Clear();
  run.registered = RegisterMixed(manager);
  if (!run.registered) return run;
  run.created = manager.CreateAllObjects(run.list);
  if (run.created) run.filled = FillMixed(manager);
  if (run.created && run.filled) run.resolved = manager.ResolveConflicts(run.list);
  if (!run.Succeeded()) manager.UncreateAllObjects(run.list);
  return run;
}

inline bool IsLeftoverComponent(std::string_view name) { return name.ends_with(".temp") || name.ends_with(".Trash"); }

inline std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) parts.push_back(part.string());
  return parts;
}

// A staging or trash name, or anything inside one.
inline bool IsLeftoverName(const std::string& path) {
  for (const std::string& part : Components(path)) {
    if (IsLeftoverComponent(part)) return true;
  }
  return false;
}

// "name", "name.Trash" or "name.%08x.Trash".
inline bool IsNameOrTrash(const std::string& original, const std::string& candidate) {
  if (candidate == original || candidate == original + ".Trash") return true;
  return candidate.size() == original.size() + 15 && candidate.starts_with(original + ".") &&
         candidate.ends_with(".Trash");
}

// Every file that was there before is byte-identical at its own name or at a
// trash name beside it ("name.Trash", "name.%08x.Trash"), or inside a folder
// that went to its trash name.
inline std::vector<std::string> LostOriginals(const Tree& before, const Tree& now) {
  std::vector<std::string> lost;
  for (const auto& [path, node] : before) {
    if (node.folder) continue;
    const std::vector<std::string> parts = Components(path);
    bool kept = false;
    for (auto it = now.begin(); !kept && it != now.end(); ++it) {
      if (!(it->second == node)) continue;
      const std::vector<std::string> candidate = Components(it->first);
      if (candidate.size() != parts.size()) continue;
      kept = true;
      for (size_t i = 0; i < parts.size() && kept; ++i) kept = IsNameOrTrash(parts[i], candidate[i]);
    }
    if (!kept) lost.push_back(path);
  }
  return lost;
}

// Files at final names hold either what was there before or the whole new
// content; never a part of it.
inline std::vector<std::string> PartialFinals(const Tree& before, const Tree& now) {
  std::vector<std::string> partial;
  for (const auto& [path, node] : now) {
    if (node.folder || IsLeftoverName(path)) continue;
    auto old = before.find(path);
    if (old != before.end() && old->second == node) continue;
    auto expected = MixedAfter().find(path);
    if (expected != MixedAfter().end() && Sha256Hex(expected->second) == node.content) continue;
    bool ok = false;
    for (const MixedFill& fill : MixedFills()) ok = ok || Sha256Hex(fill.content) == node.content;
    if (!ok) partial.push_back(path);
  }
  return partial;
}

}  // namespace ConflictTest
