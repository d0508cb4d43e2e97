#include "Archives/ArchiveOperations.h"

#include <mutex>

#include "Corvane/Sys/File.h"
#include "Engine/AttributeParser.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"
#include "Streaming/Control/StreamingControl.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/IOUnit.h"

namespace {

// Read, shared read, the file must exist.
constexpr uint32_t kArchiveFileOpenMode = 0x1005;
// The queue Converter::Preload puts its background requests in.
constexpr int kPreloadQueue = 6;

struct CounterSetting {
  std::mutex lock;
  CloseArchive::QueuedRequestCounter counter;
};

CounterSetting& Counter() {
  static CounterSetting setting;
  return setting;
}

size_t QueuedRequests(int queue) {
  CloseArchive::QueuedRequestCounter counter;
  {
    std::lock_guard<std::mutex> hold(Counter().lock);
    counter = Counter().counter;
  }
  return counter ? counter(queue) : Corvane::Streaming::GetQueuedRequestCount(queue);
}

struct LibrarySetting {
  std::mutex lock;
  OpenArchive::LibraryCalls calls{&GrFileOpenArchiveFromFile, &GrFileOpenSubArchive};
};

LibrarySetting& Library() {
  static LibrarySetting setting;
  return setting;
}

OpenArchive::LibraryCalls CurrentLibraryCalls() {
  std::lock_guard<std::mutex> hold(Library().lock);
  return Library().calls;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> DecodeHexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const int digit = HexDigit(text[j]);
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// --- OpenArchive -----------------------------------------------------------------------

void OpenArchive::SetLibraryCalls(const LibraryCalls& calls) {
  std::lock_guard<std::mutex> hold(Library().lock);
  Library().calls.openFromFile = calls.openFromFile ? calls.openFromFile : &GrFileOpenArchiveFromFile;
  Library().calls.openView = calls.openView ? calls.openView : &GrFileOpenSubArchive;
}

InstallerStatus OpenArchive::Create(FileOperation*& out, const XML_Char** attributes) {
  static const AttributeParser<OpenArchive> kParser({
      {"origin", &OpenArchive::SetOrigin},
      {"path", [](OpenArchive& op, const char* value) { return SetTextAttribute(op.path_, value); }},
      {"channel",
       [](OpenArchive& op, const char* value) {
         int32_t number = 0;
         InstallerStatus status = SetNumberAttribute(number, value);
         op.channel_ = static_cast<uint32_t>(number);
         return status;
       }},
      {"input",
       [](OpenArchive& op, const char* value) {
         int32_t number = 0;
         InstallerStatus status = SetNumberAttribute(number, value);
         op.channel_ = static_cast<uint32_t>(number);
         return status;
       }},
      {"view", [](OpenArchive& op, const char* value) { return SetTextAttribute(op.view_, value); }},
      {"optional", [](OpenArchive& op, const char* value) { return SetFlagAttribute(op.optional_, value); }},
      {"signature", &OpenArchive::SetSignature},
  });
  auto* operation = new OpenArchive;
  out = operation;
  return kParser.ParseAttributes(*operation, attributes);
}

InstallerStatus OpenArchive::SetOrigin(const char* value) {
  static const KeywordTable kOrigins{
      {"disc", kSource},         {"source", kSource}, {"target", kTarget},
      {"installer", kInstaller}, {"bundle", kBundle}, {"root", kRoot},
  };
  uint32_t origin = 0;
  if (!kOrigins.Lookup(value, origin))
    return LocalizedError("Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)", value);
  origin_ = origin;
  return InstallerStatus::Success();
}

InstallerStatus OpenArchive::SetSignature(const char* value) {
  signaturePending_ = true;
  const std::string text = Symbols::Instance().Expand(value);
  const std::string exponent = GetField(text, '/', 1);
  // Without an exponent the strong check uses the built-in key.
  if (!exponent.empty()) {
    keyModulus_ = DecodeHexBytes(GetField(text, '/', 0));
    keyExponent_ = DecodeHexBytes(exponent);
    // Everything after the second "/", so the text may hold "/" itself.
    const size_t first = text.find('/');
    const size_t second = text.find('/', first + 1);
    signatureText_ = second == std::string::npos ? std::string() : text.substr(second + 1);
  }
  return InstallerStatus::Success();
}

InstallerStatus OpenArchive::Validate() {
  if (path_.empty()) return LocalizedError("Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)");
  if (channel_ >= InstallerState::kChannelCount)
    return LocalizedError("Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)",
                          static_cast<int32_t>(channel_));
  return InstallerStatus::Success();
}

namespace {

bool IsEmptyFile(const std::string& path) {
  Corvane::FileInfo info{};
  return Corvane::File::GetInfo(path.c_str(), &info) && !(info.attributes & Corvane::kFileAttrDirectory) &&
         info.size == 0;
}

}  // namespace

std::string OpenArchive::ReadableVersion(const std::string& folder, const std::string& staged, bool& unwritten) const {
  // A staged file is made empty before the install starts and written in
  // its pass's Execute. Until then the archive is the version before it: a
  // block that rebuilds an archive from its own entries reads the old one
  // while it writes the new, and Preload reads what is there already. An
  // empty file is never a readable archive, so nothing that opened before
  // is read differently.
  unwritten = false;
  std::string path = staged;
  ConflictManager& manager = ConflictManager::Instance();
  for (int32_t level = InstallerState::Instance().GetPassNumber(); level > 0 && IsEmptyFile(path); --level) {
    std::string previous;
    if (manager.GetPreviousPath(level, folder, path_, previous).IsError()) break;
    path = previous;
  }
  if (path == staged) return staged;
  // Nothing written at any level and nothing before the install: an archive
  // this install makes.
  if (IsEmptyFile(path) || !Corvane::File::IsFile(path.c_str())) {
    unwritten = true;
    return staged;
  }
  return path;
}

void OpenArchive::PushFailedOpen(bool advanced) const {
  InstallerState& state = InstallerState::Instance();
  // A sequence number of its own keeps the entry the newest one, so the
  // matching close pops it rather than an older archive on a lower channel.
  if (!advanced) state.NextSequence();
  state.PushArchive(channel_, 0);
}

InstallerStatus OpenArchive::InternalExecute(bool optional, bool executing) {
  InstallerState& state = InstallerState::Instance();
  // Validate keeps the channel in range; never index past the stacks.
  if (channel_ >= InstallerState::kChannelCount) return Validate();

  std::string folder;
  switch (origin_) {
    case kSource:
      folder = state.GetSourcePath();
      break;
    case kTarget:
      folder = state.GetTargetPath();
      break;
    case kInstaller:
    case kBundle:
      folder = GetBootstrapPath();
      break;
    default:
      break;
  }

  // Where the file is at this pass: an archive staged by an earlier pass is
  // read from its staged name.
  std::string resolved;
  InstallerStatus where = ConflictManager::Instance().GetPath(state.GetPassNumber(), folder, path_, resolved);
  if (where.IsError()) {
    PushFailedOpen(false);
    return where;
  }
  bool unwritten = false;
  resolved = ReadableVersion(folder, resolved, unwritten);
  // An archive an earlier pass writes is not there before Execute.
  if (unwritten && !executing) optional = true;
  const std::string nativeName = ToNativePath(resolved);

  const LibraryCalls library = CurrentLibraryCalls();
  bool advanced = false;
  uint32_t code = 0;
  uint32_t archive = 0;
  System_Tessel::IOUnitHandle* unit = nullptr;
  if (!System_Tessel::OpenIOUnit(resolved.c_str(), kArchiveFileOpenMode, &unit)) {
    code = GRFILE_ERROR_FILE_NOT_FOUND;
  } else {
    const uint32_t sequence = state.NextSequence();
    advanced = true;
    // A failure that sets no code of its own must not report an older one.
    GrFileSetLastError(0);
    if (!library.openFromFile(unit, resolved.c_str(), static_cast<int32_t>(sequence), 0, &archive) || archive == 0) {
      code = GrFileGetLastError();
      archive = 0;
    }
  }
  // The archive holds its own reference to the unit.
  System_Tessel::IOUnitHandle::Free(unit);

  if (archive == 0) {
    PushFailedOpen(advanced);
    if (optional) return InstallerStatus::Success();
    switch (code & 0xFFFF) {
      case 2:
        return LocalizedError("{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", nativeName);
      case 131:
        return LocalizedError("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)", 131,
                              nativeName, GetVolumeRoot(resolved));
      default:
        return LocalizedError("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)", code & 0xFFFF,
                              nativeName);
    }
  }

  InstallerStatus result = CheckSignature(archive, nativeName);

  if (!view_.empty()) {
    uint32_t inner = 0;
    const uint32_t sequence = state.NextSequence();
    GrFileSetLastError(0);
    if (!library.openView(archive, view_.c_str(), static_cast<int32_t>(sequence), &inner) || inner == 0) {
      const uint32_t viewCode = GrFileGetLastError() & 0xFFFF;
      // Nothing else would ever close the outer archive.
      GrFileCloseArchive(archive);
      PushFailedOpen(true);
      return LocalizedError("{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/GrFileOpenArchiveView)",
                            viewCode, nativeName);
    }
    // The view keeps its own reference to the outer archive.
    GrFileCloseArchive(archive);
    archive = inner;
  }

  state.PushArchive(channel_, archive);
  return result;
}

InstallerStatus OpenArchive::CheckSignature(uint32_t archive, const std::string& nativeName) {
  if (!signaturePending_) return InstallerStatus::Success();
  uint32_t weakResult = 0;
  // Result 0: nothing here can be checked (no file of its own), taken as
  // authentic.
  if (GrFileAuthenticateArchiveCrypto(archive, &weakResult) || weakResult == 0) {
    signaturePending_ = false;
    return InstallerStatus::Success();
  }
  uint32_t strongResult = 0;
  if (GrFileAuthenticateArchiveEx(archive, &strongResult, keyModulus_.data(), static_cast<uint32_t>(keyModulus_.size()),
                                  keyExponent_.data(), static_cast<uint32_t>(keyExponent_.size()),
                                  signatureText_.c_str())) {
    signaturePending_ = false;
    return InstallerStatus::Success();
  }
  const std::string text = LocalizedText("{File%sIsCorrupt} {TryDownloadingAgain}", nativeName);
  if (!GetOption(CommandLine::kWeakSignatureCheck).empty()) return InstallerStatus::Warning(text);
  return InstallerStatus::Error(text);
}

// --- CloseArchive -------------------------------------------------------------------

InstallerStatus CloseArchive::Create(FileOperation*& out, const XML_Char**) {
  out = new CloseArchive;
  return InstallerStatus::Success();
}

CloseArchive::~CloseArchive() { System_Tessel::IOUnitHandle::Free(keptFile_); }

void CloseArchive::SetQueuedRequestCounter(QueuedRequestCounter counter) {
  std::lock_guard<std::mutex> hold(Counter().lock);
  Counter().counter = std::move(counter);
}

InstallerStatus CloseArchive::Preload() {
  InstallerState& state = InstallerState::Instance();
  const ArchiveEntry* top = state.GetTopArchive();
  if (!top) return InstallerStatus::Success();
  if (top->archive != 0 && QueuedRequests(kPreloadQueue) > 0) {
    System_Tessel::IOUnitHandle* file = nullptr;
    if (!GrFileGetArchiveIOUnit(top->archive, &file) || !file) {
      System_Tessel::IOUnitHandle::Free(file);
      return InstallerStatus::Error("GrFileGetArchiveFileHandle failed. (CloseArchive::Preload)");
    }
    System_Tessel::IOUnitHandle::Free(keptFile_);
    keptFile_ = file;
  }
  return state.PopArchive();
}

InstallerStatus CloseArchive::Execute() { return InstallerState::Instance().PopArchive(); }
