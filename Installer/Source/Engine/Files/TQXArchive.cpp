/*
 * Wraps archives, the files inside them and folder enumeration in three classes that each own a
 * handle and close it on destruction, with failures returned as localized InstallerStatus values.
 * A file is opened through an archive handle, where 0 leaves the archive open and also allows a
 * disk lookup; the archive that supplied the file is then recorded for later messages. Archives
 * and enumerators refuse a second open, while a file first closes the one it holds.
 * ReadArchivedFile combines open, size, read and close to load a whole file.
 */
#include "Engine/TQXArchive.h"

#include <cstring>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Engine/LocalizedText.h"
#include "Engine/TextUtil.h"
#include "Tessel/IO/IOUnit.h"

namespace {

constexpr uint32_t kOpenIOUnitAccess = 0x1005;  // read, shared read, must exist
constexpr int64_t k4GiB = int64_t{1} << 32;
constexpr size_t kNameBuffer = 260;
// Archive paths may be as long as any path of the file layer.
constexpr size_t kArchiveNameBuffer = Corvane::kFilePathBufferSize;

uint32_t LastArchiveError() { return GrFileGetLastError(); }
// Used for failed reads only; failed opens, closes and size queries take their number from
// LastArchiveError.
uint32_t LastCoreError() { return Corvane::ErrorContext::GetLastError(); }

std::string NativeDisplayName(uint32_t archive) { return ToNativePath(GetArchiveDisplayName(archive)); }

}  // namespace

const FileVariantSelector& DefaultFileView() {
  // Static, so the address that OpenDefaultView passes on stays valid.
  static const FileVariantSelector view{};
  return view;
}

// Meant for messages, so it never returns an empty string: 0 gives "<any>", and a failed or empty
// lookup gives "<unknown>".
std::string GetArchiveDisplayName(uint32_t archive) {
  if (archive == 0) return "<any>";
  char name[kArchiveNameBuffer] = {};
  if (!GrFileGetArchiveName(archive, name, sizeof name) || name[0] == 0) return "<unknown>";
  return name;
}

// --- TQXArchive ----------------------------------------------------------------

TQXArchive::~TQXArchive() { Close(); }

InstallerStatus TQXArchive::AlreadyOpen(std::string_view path, const char* method) const {
  return LocalizedError(std::string("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (") + method + ")",
                        ToNativePath(path), NativeDisplayName(handle_));
}

InstallerStatus TQXArchive::Open(std::string_view path, int32_t priority, uint32_t flags) {
  if (IsOpen()) return AlreadyOpen(path, "TQXArchive::Open");
  const std::string p(path);
  uint32_t handle = 0;
  // A handle of 0 stands for no archive in this class, so a call that succeeds but yields 0 is
  // also treated as a failure.
  if (!GrFileOpenArchive(p.c_str(), priority, flags, &handle) || handle == 0)
    return LocalizedError("{Error%dOpening%s} {ContactTechSupport} (TQXArchive::Open)", LastArchiveError(),
                          ToNativePath(path));
  handle_ = handle;
  return InstallerStatus::Success();
}

InstallerStatus TQXArchive::OpenOnIOUnit(std::string_view path, uint32_t ioOption, uint32_t ioOption2, int32_t priority,
                                         uint32_t flags) {
  if (IsOpen()) return AlreadyOpen(path, "TQXArchive::Open");
  const std::string p(path);
  System_Tessel::IOUnitHandle* unit = nullptr;
  uint32_t handle = 0;
  // The steps are chained, so the archive is opened only once the unit is open, and a failure at
  // any step leaves opened false.
  const bool opened = System_Tessel::OpenIOUnit(p.c_str(), kOpenIOUnitAccess | ioOption | ioOption2, &unit) &&
                      GrFileOpenArchiveFromFile(unit, p.c_str(), priority, flags, &handle) && handle != 0;
  // Fetched before the unit is freed, since freeing it could change the last error.
  const uint32_t error = LastArchiveError();
  // The archive holds its own reference to the unit.
  System_Tessel::IOUnitHandle::Free(unit);
  if (!opened)
    return LocalizedError("{Error%dOpening%s} {ContactTechSupport} (TQXArchive::Open)", error, ToNativePath(path));
  handle_ = handle;
  return InstallerStatus::Success();
}

InstallerStatus TQXArchive::Close() {
  if (!IsOpen()) return InstallerStatus::Success();
  const uint32_t handle = handle_;
  // Reset before the close, so the destructor does not try a failed close again.
  handle_ = 0;
  // The name has to be looked up while the archive is still open, because the handle cannot be
  // relied on to give it afterwards.
  const std::string name = NativeDisplayName(handle);
  if (!GrFileCloseArchive(handle))
    return LocalizedError("{Error%dClosing%s} {ContactTechSupport} (TQXArchive::Close/GrFileCloseArchive)",
                          LastArchiveError(), name);
  return InstallerStatus::Success();
}

// --- TQXFile -------------------------------------------------------------------

TQXFile::~TQXFile() { Close(); }

// The archive argument works both ways: it goes in as the archive to search and comes back as the
// one that holds the file. On failure it is unchanged and handle is null.
InstallerStatus TQXFile::OpenFromArchive(std::string_view name, const FileVariantSelector* view, uint32_t& archive,
                                         uint32_t flags, GrFileHandle& handle) {
  handle = nullptr;
  const std::string n(name);
  // With no particular archive, files on disk are allowed as well.
  if (archive == 0) flags |= GRFILE_LOOKUP_DISK;
  GrFileHandle opened = nullptr;
  if (!GrFileOpenFileEx(archive, n.c_str(), view, flags, &opened) || !opened)
    return LocalizedError("{Error%dOpening%sInArchive%s} {ContactTechSupport} (TQXFile::OpenFromArchive)",
                          LastArchiveError(), ToNativePath(name), NativeDisplayName(archive));
  handle = opened;
  archive = GrFileGetFileArchiveHandle(opened);
  return InstallerStatus::Success();
}

InstallerStatus TQXFile::Open(std::string_view name, const FileVariantSelector* view, uint32_t archive) {
  // The earlier file is closed before the new one is tried, so a failed open leaves no file open.
  Close();
  GrFileHandle handle = nullptr;
  InstallerStatus status = OpenFromArchive(name, view, archive, 0, handle);
  if (status.IsError()) return status;
  handle_ = handle;
  // Stores the archive that was actually found, which may differ from the one the caller passed.
  // The parameter is a copy, so the caller's variable does not change.
  archive_ = archive;
  return status;
}

InstallerStatus TQXFile::OpenWithView(std::string_view name, const uint32_t view[4]) {
  // Spreads four 32-bit words over 16 bytes, lowest byte first, whatever the byte order of the
  // host: 0x11223344 becomes 44 33 22 11 in hexadecimal.
  FileVariantSelector selector{};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) selector.bytes[w * 4 + b] = static_cast<uint8_t>(view[w] >> (8 * b));
  return Open(name, &selector, 0);
}

InstallerStatus TQXFile::OpenDefaultView(std::string_view name, uint32_t archive) {
  return Open(name, &DefaultFileView(), archive);
}

// Works like Open, except that the caller's flags are handed to the lookup, where Open passes 0.
InstallerStatus TQXFile::OpenForDecompressJob(std::string_view name, const FileVariantSelector* view, uint32_t archive,
                                              uint32_t flags) {
  Close();
  GrFileHandle handle = nullptr;
  InstallerStatus status = OpenFromArchive(name, view, archive, flags, handle);
  if (status.IsError()) return status;
  handle_ = handle;
  archive_ = archive;
  return status;
}

std::string TQXFile::GetName() const {
  char name[kNameBuffer] = {};
  // With no file open the zeroed buffer is returned as an empty string.
  if (handle_) GrFileGetFileName(handle_, name, sizeof name);
  return name;
}

std::string TQXFile::GetArchiveName() const {
  // Here 0 means that no archive was recorded, so the answer is "<unknown>" and not the "<any>" of
  // GetArchiveDisplayName.
  if (archive_ == 0) return "<unknown>";
  char name[kArchiveNameBuffer] = {};
  if (!GrFileGetArchiveName(archive_, name, sizeof name) || name[0] == 0) return "<unknown>";
  return name;
}

InstallerStatus TQXFile::GetFileSize(uint32_t& size) {
  // A file that is not open is given -1 and so shares the error path of a failed query.
  const int64_t bytes = handle_ ? GrFileGetFileSize(handle_) : -1;
  if (bytes < 0)
    return LocalizedError("{Error%dGettingSizeOf%s} (TQXFile::GetFileSize)", LastArchiveError(),
                          ToNativePath(GetName()));
  // An error here, where InstallerFile::GetFileSize only warns, and size is left unchanged.
  // ReadArchivedFile can therefore rely on IsError alone.
  if (bytes >= k4GiB)
    return LocalizedError("{File%sIsOver4GB} (TQXFile::GetCompressedFileSize)", ToNativePath(GetName()));
  size = static_cast<uint32_t>(bytes);
  return InstallerStatus::Success();
}

InstallerStatus TQXFile::Read(uint32_t count, void* buffer) {
  uint32_t got = 0;
  const bool ok = handle_ && GrFileReadFile(handle_, buffer, count, &got);
  // Anything less than the full count is an error. If the call itself succeeded, the end-of-file
  // number is reported, because no core error belongs to a short read.
  if (!ok || got != count) {
    const std::string archiveName = GetArchiveName();
    return LocalizedError("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (TQXFile::Read)",
                          ok ? GRFILE_ERROR_HANDLE_EOF : LastCoreError(), ToNativePath(GetName()),
                          ToNativePath(archiveName), GetVolumeRoot(archiveName));
  }
  return InstallerStatus::Success();
}

InstallerStatus TQXFile::LocateInArchive(uint32_t archive, std::string_view name) {
  const std::string n(name);
  // Only tests whether the file exists and opens no handle, so Read still needs an Open. The error
  // has no text, which leaves any message to the caller.
  if (!GrFileLocateFile(archive, n.c_str(), 0, nullptr)) return InstallerStatus::Error("");
  archive_ = archive;
  return InstallerStatus::Success();
}

InstallerStatus TQXFile::Close() {
  // The result of closing is dropped, so this method always reports success. archive_ is kept, and
  // GetArchiveName still uses it after the close.
  if (handle_) GrFileCloseFile(handle_);
  handle_ = nullptr;
  return InstallerStatus::Success();
}

// --- TQXEnumerator -------------------------------------------------------------

TQXEnumerator::~TQXEnumerator() { Close(); }

// The enumerator keeps the archive handle only to name the archive in messages and does not close
// it, so the archive remains the caller's to close.
InstallerStatus TQXEnumerator::Open(uint32_t archive, std::string_view folder, uint32_t flags) {
  if (IsOpen())
    return LocalizedError("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (TQXEnumerator::Open)",
                          NativeDisplayName(archive), NativeDisplayName(archive_));
  const std::string f(folder);
  Corvane::Tessel::Enumerator* enumerator = nullptr;
  if (!GrFileOpenArchiveEnumerator(archive, f.c_str(), flags, &enumerator) || !enumerator)
    return LocalizedError("{ErrorReading%s} {ContactTechSupport} (TQXEnumerator::Open)", NativeDisplayName(archive));
  enumerator_ = enumerator;
  archive_ = archive;
  return InstallerStatus::Success();
}

// Each call yields one entry and must follow a successful Open. The end is reported as success
// with an empty name, so a loop has to stop on the empty name and not on the status.
InstallerStatus TQXEnumerator::Enumerate(std::string& name, bool& deleted) {
  char buffer[kNameBuffer] = {};
  const uint32_t result = GrFileEnumeratorNext(enumerator_, buffer, sizeof buffer);
  name.clear();
  deleted = false;
  switch (result) {
    case GRFILE_ENUM_END:
      return InstallerStatus::Success();
    case GRFILE_ENUM_FILE:
      name = buffer;
      return InstallerStatus::Success();
    case GRFILE_ENUM_DELETED_FILE:
      name = buffer;
      deleted = true;
      return InstallerStatus::Success();
    default:
      // Any other result is itself the error number that goes into the message.
      return LocalizedError("{Error%dReading%s} {ContactTechSupport} (TQXEnumerator::Enumerate)", result,
                            NativeDisplayName(archive_));
  }
}

void TQXEnumerator::Close() {
  if (enumerator_) GrFileCloseEnumerator(enumerator_);
  // Cleared so that the destructor does nothing after an explicit Close, and so that Open can be
  // used again.
  enumerator_ = nullptr;
}

// --- whole files ---------------------------------------------------------------

InstallerStatus ReadArchivedFile(std::string_view name, uint32_t archive, std::vector<uint8_t>& buffer) {
  // Emptied before anything can fail, so the caller never sees old contents after a failed open or
  // size query.
  buffer.clear();
  TQXFile file;
  InstallerStatus status = file.OpenDefaultView(name, archive);
  if (status.IsError()) return status;
  uint32_t size = 0;
  status.Merge(file.GetFileSize(size));
  if (!status.IsError()) {
    buffer.resize(size);
    status.Merge(file.Read(size, buffer.data()));
    // Drops whatever a failed read left behind, so partial data is not mistaken for the file.
    if (status.IsError()) buffer.clear();
  }
  status.Merge(file.Close());
  return status;
}

InstallerStatus ReadArchivedFileAnyArchive(std::string_view name, std::vector<uint8_t>& buffer) {
  // Passing 0 searches without naming an archive, which also brings in the disk lookup of
  // OpenFromArchive.
  return ReadArchivedFile(name, 0, buffer);
}
