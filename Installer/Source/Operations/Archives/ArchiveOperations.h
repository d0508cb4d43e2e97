#pragma once
// `archive`: opens an archive and pushes it on one of the installer state's
// eight channel stacks, where the repack operations look their inputs up;
// the end tag pops it. Archives are opened in Preload and Execute, the two
// phases that read file contents.
//
// Every open pushes exactly one entry, a null one when it failed, so the
// matching CloseArchive always pops its own entry, also after an error that
// a nonfatal block turned into a message.

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Engine/FileOperation.h"

namespace System_Tessel {
struct IOUnitHandle;
}

class OpenArchive : public FileOperation {
 public:
  // The archive library calls an open makes. The library's own failures
  // always leave a code; tests put failing stand-ins here for the codes it
  // never leaves (0, a media error) and for a failing view.
  struct LibraryCalls {
    bool (*openFromFile)(System_Tessel::IOUnitHandle* unit, const char* name, int32_t priority, uint32_t flags,
                         uint32_t* archive);
    bool (*openView)(uint32_t archive, const char* folder, int32_t priority, uint32_t* view);
  };

  enum Origin : uint32_t { kSource = 0, kTarget = 1, kInstaller = 2, kBundle = 3, kRoot = 4 };

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  // A target archive may not exist before the install writes it, so it is
  // optional here.
  // So is an archive an earlier pass writes, and an archive this pass
  // replaces is read as it was before.
  InstallerStatus Preload() override { return InternalExecute(optional_ || origin_ == kTarget, false); }
  InstallerStatus Execute() override { return InternalExecute(optional_, true); }

  InstallerStatus SetOrigin(const char* value);
  // "modulus/exponent/text": two hexadecimal fields and a text, expanded.
  InstallerStatus SetSignature(const char* value);

  const std::string& GetPath() const { return path_; }
  const std::string& GetView() const { return view_; }
  uint32_t GetOrigin() const { return origin_; }
  uint32_t GetChannel() const { return channel_; }
  bool IsOptional() const { return optional_; }
  // Set while a signature is still to be checked.
  bool IsSignaturePending() const { return signaturePending_; }
  const std::vector<uint8_t>& GetKeyModulus() const { return keyModulus_; }
  const std::vector<uint8_t>& GetKeyExponent() const { return keyExponent_; }
  const std::string& GetSignatureText() const { return signatureText_; }

  // Null members restore the library's own calls.
  static void SetLibraryCalls(const LibraryCalls& calls);

 private:
  InstallerStatus InternalExecute(bool optional, bool executing);
  InstallerStatus CheckSignature(uint32_t archive, const std::string& nativeName);
  // The file to read for the staged path of this pass (see the .cpp);
  // unwritten: it is an archive this install writes and has not written yet.
  std::string ReadableVersion(const std::string& folder, const std::string& staged, bool& unwritten) const;
  // The null entry of a failed open; advanced tells whether this open
  // already took a sequence number of its own.
  void PushFailedOpen(bool advanced) const;

  std::string path_;
  std::string view_;
  uint32_t origin_ = kSource;
  uint32_t channel_ = 0;
  bool signaturePending_ = false;
  bool optional_ = false;
  std::vector<uint8_t> keyModulus_;
  std::vector<uint8_t> keyExponent_;
  std::string signatureText_;
};

class CloseArchive : public FileOperation {
 public:
  // Requests still waiting in a streaming request queue.
  using QueuedRequestCounter = std::function<size_t(int queue)>;

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  CloseArchive() = default;
  ~CloseArchive() override;

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  // Keeps the archive's own file open while streaming still has requests
  // queued for it, then pops.
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;

  bool HoldsArchiveFile() const { return keptFile_ != nullptr; }

  // Tests stand in for the streaming queues; null restores them.
  static void SetQueuedRequestCounter(QueuedRequestCounter counter);

 private:
  System_Tessel::IOUnitHandle* keptFile_ = nullptr;
};

// Two hexadecimal characters per byte; a last single character is ignored,
// and a pair reads as far as its hexadecimal digits go ("1z" is 1).
std::vector<uint8_t> DecodeHexBytes(const std::string& text);
