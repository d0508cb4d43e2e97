/*
 * Runs the weak and strong signature checks for an archive handle and turns their outcome into a
 * result code, a bool and, when authentication fails, a last error. Both entry points resolve the
 * handle to a record, refuse an archive with a commit pending, and hand the checker the archive's
 * extent with a separate unit reference. The weak path also has to open the signature file to
 * learn where its bytes lie; the strong path picks a key first and holds the record's lock
 * throughout its check.
 */
#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/Mutex.h"
#include "IO/IOUnitInternal.h"
#include "Signature/ArchiveSignature.h"
#include "Signature/SignatureKeys.h"
#include "Tessel/GrFile.h"

namespace System_Tessel {
namespace {

constexpr uint32_t kSignatureLookupFlags = GRFILE_LOOKUP_CLOSED_TOO;
constexpr const char kSignatureFileName[] = "(signature)";

// A reference of its own to the archive's unit for the length of a check.
class UnitRef {
 public:
  explicit UnitRef(IOUnitHandle* source) { IOUnit::CopyRef(&box_, source); }
  ~UnitRef() {
    if (box_.unit) IOUnit::Release(box_.unit);
  }
  IOUnitHandle* get() { return box_.unit ? &box_ : nullptr; }

 private:
  IOUnitHandle box_;
};

bool HasPendingChanges(ArchiveRecord* archive) {
  Corvane::ScopedLock hold(archive->lock);
  return archive->commit != nullptr;
}

}  // namespace

bool AuthenticateWeak(uint32_t archive, uint32_t* outResult) {
  // Stands in for a null outResult, so the code can be written and read back without further
  // tests.
  uint32_t local = 0;
  uint32_t* result = outResult ? outResult : &local;
  *result = kSignatureNotChecked;
  ArchiveRecordRef record(archive);
  if (!record || !record->fileUnit || !record->fileUnit->unit) return false;
  if (HasPendingChanges(record.get())) {
    *result = kSignatureMissing;
    // Leaves before the last error is set; only the result code tells the caller why.
    return false;
  }

  bool verified = false;
  GrFileHandle file = nullptr;
  // A file owned by another archive counts as missing, because its position and sizes would not
  // describe bytes in this archive's extent.
  if (OpenFile(archive, kSignatureFileName, nullptr, kSignatureLookupFlags, &file) == 0 || !file || !file->unit ||
      file->unit->ownerArchive != record.get()) {
    *result = kSignatureMissing;
  } else {
    WeakSignatureFile signature;
    signature.dataPosition = file->unit->entry.dataPosition;
    signature.size = file->unit->entry.fileSize;
    signature.storedSize = file->unit->entry.storedSize;
    const ArchiveExtent extent{record->headerPosition, record->archiveEnd};
    const ArchiveSignatureKeys keys = GetArchiveSignatureKeys();
    UnitRef unit(record->fileUnit);
    *result = CheckWeakSignature(unit.get(), extent, signature, keys.weakKeyBlob.data(), keys.weakKeyBlob.size());
    verified = *result == kSignatureVerified;
  }
  // The handle may be open even when the owner test rejected it, so both branches close it here.
  if (file) CloseUnit(file);
  if (!verified)
    SetArchiveError(GRFILE_ERROR_NOT_AUTHENTICATED, "GrFileAuthenticateArchiveCrypto - GRFILE_ERROR_NOT_AUTHENTICATED");
  return verified;
}

bool AuthenticateStrong(uint32_t archive, uint32_t* outResult, const uint8_t* modulus, uint32_t modulusLength,
                        const uint8_t* exponent, uint32_t exponentLength, const char* text) {
  // Declared at function scope because modulus and exponent may point into its buffers until the
  // check ends.
  ArchiveSignatureKeys keys;
  // One non-empty part is enough to make the key the caller's, so halves of two keys are never
  // combined.
  const bool callerKey = (modulus && modulusLength != 0) || (exponent && exponentLength != 0);
  if (!callerKey) {
    keys = GetArchiveSignatureKeys();
    modulus = keys.strongModulus.data();
    modulusLength = static_cast<uint32_t>(keys.strongModulus.size());
    exponent = keys.strongExponent.data();
    exponentLength = static_cast<uint32_t>(keys.strongExponent.size());
  }
  uint32_t local = 0;
  uint32_t* result = outResult ? outResult : &local;
  *result = kSignatureNotChecked;

  ArchiveRecordRef record(archive);
  if (!record) return false;
  StrongCheck outcome;
  {
    // Released before the archive: the last release may destroy the record.
    Corvane::ScopedLock hold(record->lock);
    if (!record->fileUnit || !record->fileUnit->unit || record->commit) return false;
    const ArchiveExtent extent{record->headerPosition, record->archiveEnd};
    UnitRef unit(record->fileUnit);
    outcome = CheckStrongSignature(unit.get(), extent, modulus, modulusLength, exponent, exponentLength, text);
  }
  switch (outcome) {
    case StrongCheck::kVerified:
      *result = kSignatureVerified;
      return true;
    // The result stays kSignatureNotChecked and no last error is set, which keeps an unreadable
    // block distinct from a rejected signature.
    case StrongCheck::kBlockUnreadable:
      return false;
    case StrongCheck::kNotAuthentic:
      break;
  }
  *result = kSignatureMissing;
  SetArchiveError(GRFILE_ERROR_NOT_AUTHENTICATED, "GrFileAuthenticateArchiveEx - GRFILE_ERROR_NOT_AUTHENTICATED");
  return false;
}

}  // namespace System_Tessel
