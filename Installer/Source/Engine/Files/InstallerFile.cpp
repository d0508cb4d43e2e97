/*
 * Owns one disk file handle and turns failures of the file layer into localized InstallerStatus
 * values that name the method concerned. Open or Create stores the handle and the native path; the
 * size, read and write methods return an error while no file is open. Close gives the handle up
 * and merges any failure into the caller's status. ReadDiskFile runs the whole sequence to load a
 * file into a vector.
 */
#include "Engine/InstallerFile.h"

#include "Corvane/Sys/ErrorContext.h"
#include "Engine/LocalizedText.h"
#include "Engine/TextUtil.h"
#include "Tessel/IO/IOUnit.h"

namespace {

// Disk lookup only, read and write; then read only.
constexpr uint32_t kOpenReadWrite = 0x0D;
constexpr uint32_t kOpenRead = 0x09;
// CreateIOUnit without the replace bit: the file must not exist yet.
constexpr uint32_t kCreateNew = 0;
constexpr int64_t k4GiB = int64_t{1} << 32;
// Reported as the error number of a read that came back short.
constexpr uint32_t kShortReadError = GRFILE_ERROR_HANDLE_EOF;

uint32_t LastCoreError() { return Corvane::ErrorContext::GetLastError(); }

}  // namespace

InstallerFile::~InstallerFile() {
  // A destructor cannot return a status, so a failed close is dropped here. Callers that need to
  // know must call Close themselves.
  InstallerStatus ignored;
  InstallerFile::Close(ignored);
}

InstallerStatus InstallerFile::NotOpen(const char* method) const {
  return LocalizedError(std::string("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::") + method + ")");
}

InstallerStatus InstallerFile::Open(std::string_view path) {
  const std::string native = ToNativePath(path);
  if (IsOpen())
    return LocalizedError("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)", native, path_);
  GrFileHandle handle = nullptr;
  // Tries read and write first and falls back to read only, so success here does not promise that
  // Overwrite or Resize will work.
  if (!GrFileOpenFile(0, native.c_str(), kOpenReadWrite, &handle) &&
      !GrFileOpenFile(0, native.c_str(), kOpenRead, &handle))
    return LocalizedError("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", native);
  // The members change only after success, so a failed open leaves the object as it was.
  handle_ = handle;
  path_ = native;
  return InstallerStatus::Success();
}

// Fails in every case; whether a file is already open only decides which message is returned.
InstallerStatus InstallerFile::OpenRF(std::string_view path) {
  if (IsOpen())
    return LocalizedError("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)", ToNativePath(path),
                          path_);
  return LocalizedError(
      "Resource forks are not supported on this platform. {ContactTechSupport} (InstallerFile::OpenRF)");
}

InstallerStatus InstallerFile::Create(std::string_view path) {
  const std::string native = ToNativePath(path);
  // An open file would lose its handle.
  if (IsOpen())
    return LocalizedError("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Create)", native, path_);
  System_Tessel::IOUnitHandle* handle = nullptr;
  if (!System_Tessel::CreateIOUnit(native.c_str(), kCreateNew, 0, 0, &handle) || !handle) {
    System_Tessel::IOUnitHandle::Free(handle);
    return LocalizedError("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", native);
  }
  handle_ = handle;
  path_ = native;
  return InstallerStatus::Success();
}

InstallerStatus InstallerFile::Resize(uint32_t size) {
  if (!IsOpen()) return NotOpen("Resize");
  // The size is read back after the change, and a result of 4 GiB or more counts as a failure even
  // if the call itself succeeded.
  if (!GrFileSetFileSize(handle_, size, 0) || GrFileGetFileSize(handle_) >= k4GiB)
    return LocalizedError("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                          LastCoreError(), path_, uint64_t{size});
  return InstallerStatus::Success();
}

// A size of 4 GiB or more gives a warning, not an error, with size set to 0xFFFFFFFF. Callers that
// test only IsError would take that number for the real size. When the query fails, size is left
// unchanged.
InstallerStatus InstallerFile::GetFileSize(uint32_t& size) {
  if (!IsOpen()) return NotOpen("GetFileSize");
  const int64_t bytes = GrFileGetFileSize(handle_);
  if (bytes < 0)
    return LocalizedError("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)", LastCoreError(),
                          path_);
  if (bytes >= k4GiB) {
    size = 0xFFFFFFFFu;
    return LocalizedWarning("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", path_);
  }
  size = static_cast<uint32_t>(bytes);
  return InstallerStatus::Success();
}

InstallerStatus InstallerFile::Read(uint32_t count, void* buffer) {
  if (!IsOpen()) return NotOpen("Read");
  uint32_t got = 0;
  const bool ok = GrFileReadFile(handle_, buffer, count, &got);
  // A short read is an error even though the call succeeded. There is no core error number for it,
  // so kShortReadError is reported instead. The buffer may already hold part of the data.
  if (!ok || got != count)
    return LocalizedError("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                          ok ? kShortReadError : LastCoreError(), path_, GetVolumeRoot(path_));
  return InstallerStatus::Success();
}

InstallerStatus InstallerFile::Overwrite(uint32_t count, const void* bytes) {
  if (!IsOpen()) return NotOpen("Overwrite");
  if (!GrFileWriteFile(handle_, bytes, count)) {
    // The name in the message comes from the handle, not from path_.
    const std::string name = ToNativePath(System_Tessel::IOUnit::GetNameOrEmpty(handle_));
    return LocalizedError("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)", name,
                          GetVolumeRoot(name));
  }
  return InstallerStatus::Success();
}

// Both arguments are ignored; the call only checks that a file is open.
InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t, uint32_t) {
  if (!IsOpen()) return NotOpen("SetTypeAndCreator");
  return InstallerStatus::Success();
}

InstallerStatus InstallerFile::SetFinderFlags(uint16_t) {
  if (!IsOpen()) return NotOpen("SetFinderFlags");
  return InstallerStatus::Success();
}

void InstallerFile::Close(InstallerStatus& status) {
  if (!IsOpen()) return;
  GrFileHandle handle = handle_;
  // Cleared before the close, so a failed close is not tried again by the destructor. path_ must
  // last until the message has been built.
  handle_ = nullptr;
  if (!GrFileCloseFile(handle))
    status.Merge(
        LocalizedError("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)", LastCoreError(), path_));
  path_.clear();
}

// Unlike Close, this ignores the result of closing and leaves path_ in place.
void InstallerFile::Release() {
  if (!IsOpen() || !handle_) return;
  GrFileCloseFile(handle_);
  handle_ = nullptr;
}

// The buffer is emptied first and again after a failed read, so a failed open, size query or read
// leaves it empty. If only the close fails, the data stays and the status carries the failure.
InstallerStatus ReadDiskFile(std::string_view path, std::vector<uint8_t>& buffer) {
  buffer.clear();
  InstallerFile file;
  InstallerStatus status = file.Open(path);
  uint32_t size = 0;
  if (!status.IsError()) status = file.GetFileSize(size);
  // A file of 4 GiB or more cannot be read whole at this layer.
  if (status.GetSeverity() == InstallerStatus::kWarning) status = InstallerStatus::Error(status.GetMessage());
  if (!status.IsError()) {
    buffer.resize(size);
    status = file.Read(size, buffer.data());
    if (status.IsError()) buffer.clear();
  }
  // Close merges into the status so far instead of returning a new one, and does nothing if Open
  // failed.
  file.Close(status);
  return status;
}
