/*
 * Opens the archive that holds the skin pictures and reads files out of it through one shared,
 * locked object. Open looks inside a parent archive first and falls back to the program's own
 * file, and LoadFile answers false until one of the two has worked. Buffers from LoadFile belong
 * to the caller, who hands them back through FreeBuffer. Close drops the handle but keeps the name
 * for the next Open.
 */
#include "UI/Skin/SkinArchive.h"

#include <cstdio>
#include <cstring>

#include "Engine/Program.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/IOUnit.h"

namespace {

void CopyCut(char (&to)[260], const char* from) { std::snprintf(to, sizeof to, "%s", from); }

}  // namespace

SkinArchive& SkinArchive::Instance() {
  // Never freed: the archive library may outlive static destructors.
  static SkinArchive* const instance = new SkinArchive();
  return *instance;
}

std::string SkinArchive::GetArchiveName() const {
  Corvane::ScopedLock hold(lock_);
  return name_;
}

std::string SkinArchive::GetArchivePath() const {
  Corvane::ScopedLock hold(lock_);
  return path_;
}

void SkinArchive::SetArchiveName(const char* name) {
  Corvane::ScopedLock hold(lock_);
  CopyCut(name_, name != nullptr && name[0] != '\0' ? name : kDefaultSkinArchiveName);
}

bool SkinArchive::Open(uint32_t parentArchive, const char* folderPrefix) {
  Corvane::ScopedLock hold(lock_);
  // An open archive stays as it is: another parent or prefix has no effect until Close.
  if (opened_ != 0) return true;
  if (name_[0] == '\0') CopyCut(name_, kDefaultSkinArchiveName);
  if (parentArchive != 0) {
    // The prefixes end in a backslash; one is put between when a caller's does not.
    std::string path = folderPrefix != nullptr ? folderPrefix : "";
    if (!path.empty() && path.back() != '\\') path += '\\';
    path += name_;
    CopyCut(path_, path.c_str());
    GrFileHandle file = nullptr;
    if (GrFileOpenFile(parentArchive, path_, 0, &file) != 0 && file != nullptr) {
      uint32_t handle = 0;
      if (GrFileOpenArchiveFromFile(file, path_, 0, 0, &handle) && handle != 0) {
        handle_ = handle;
        opened_ = 1;
      }
      System_Tessel::IOUnitHandle::Free(file);
    }
  }
  // After a successful nested open this returns true at once and leaves path_ alone; otherwise
  // path_ is replaced by the program file's path.
  return OpenFallbackLocked();
}

bool SkinArchive::OpenFallback() {
  Corvane::ScopedLock hold(lock_);
  return OpenFallbackLocked();
}

// The caller must hold lock_; Open and OpenFallback both take it first.
bool SkinArchive::OpenFallbackLocked() {
  if (opened_ != 0) return true;
  if (name_[0] == '\0') CopyCut(name_, kDefaultSkinArchiveName);
  CopyCut(path_, InstallerProgram::Instance().GetProgramFile().c_str());
  uint32_t handle = 0;
  if (path_[0] != '\0' && GrFileOpenArchive(path_, 0, 0, &handle) && handle != 0) {
    handle_ = handle;
    opened_ = 1;
  }
  return opened_ != 0;
}

bool SkinArchive::LoadFile(const char* name, void** outBuffer, uint64_t* outSize) {
  *outBuffer = nullptr;
  *outSize = 0;
  Corvane::ScopedLock hold(lock_);
  if (opened_ == 0 || name == nullptr) return false;
  ++loads_;
  return GrFileLoadFile(handle_, name, outBuffer, outSize, 0, 0) && *outBuffer != nullptr;
}

void SkinArchive::FreeBuffer(void* buffer) {
  if (buffer != nullptr) GrFileFreeBuffer(buffer);
}

void SkinArchive::Close() {
  Corvane::ScopedLock hold(lock_);
  if (handle_ != 0) GrFileCloseArchive(handle_);
  handle_ = 0;
  opened_ = 0;
}
