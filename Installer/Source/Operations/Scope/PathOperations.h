#pragma once
// `source`, `target` and `base`: the folders the operations between a start
// tag and its end tag append their relative names to. Every phase walk
// starts with empty paths, so each phase that later operations read a path
// in sets it again.

#include <expat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/FileOperation.h"

class OpenSourceOrTargetPath : public FileOperation {
 public:
  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override { return InternalExecute(); }
  InstallerStatus Preflight() override { return InternalExecute(); }
  InstallerStatus Preload() override { return InternalExecute(); }
  InstallerStatus Execute() override { return InternalExecute(); }
  InstallerStatus Postflight() override { return InternalExecute(); }

  // `location` and `destination`: a keyword of ScriptLocation, not expanded.
  InstallerStatus SetLocation(const char* value);
  uint32_t GetLocation() const { return location_; }

 protected:
  // Stores the folder as the state's source or target path.
  virtual void SetPath(const std::string& folder) = 0;
  static InstallerStatus CreateInto(OpenSourceOrTargetPath* operation, FileOperation*& out,
                                    const XML_Char** attributes);

 private:
  InstallerStatus InternalExecute();
  uint32_t location_ = 0;
};

class OpenSourcePath : public OpenSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

 protected:
  void SetPath(const std::string& folder) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

 protected:
  void SetPath(const std::string& folder) override;
};

// The end tags clear the path whichever start tag set it.
class CloseSourceOrTargetPath : public FileOperation {
 public:
  InstallerStatus Validate() override { return InternalExecute(); }
  InstallerStatus ConflictCheck() override { return InternalExecute(); }
  InstallerStatus Preflight() override { return InternalExecute(); }
  InstallerStatus Preload() override { return InternalExecute(); }
  InstallerStatus Execute() override { return InternalExecute(); }
  InstallerStatus Postflight() override { return InternalExecute(); }

 protected:
  virtual void ClearPath() = 0;

 private:
  InstallerStatus InternalExecute() {
    ClearPath();
    return InstallerStatus::Success();
  }
};

class CloseSourcePath : public CloseSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

 protected:
  void ClearPath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

 protected:
  void ClearPath() override;
};

// The base path is read only by operations that work in Preload and Execute.
class OpenBasePath : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;

  const std::string& GetPath() const { return path_; }

 private:
  std::string path_;
};

class CloseBasePath : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
};
