#pragma once
// Signature checks of open archives. Both report a result code through
// `outResult` (may be null): 0 no verification was made, 1 no checkable
// signature, 2 weak signature not valid, 3 weak signature of an unsupported
// version, 5 verified (ArchiveSignature.h names them). A failed check leaves
// the library's last error at 1244 with an error record, except where a
// function says otherwise.

#include <cstdint>

inline constexpr uint32_t GRFILE_ERROR_NOT_AUTHENTICATED = 1244;

// The weak check: the archive's "(signature)" file against the weak key
// setting. An unknown handle or an archive without its own file: false,
// result 0, no error. Pending changes: false, result 1, no error.
bool GrFileAuthenticateArchiveCrypto(uint32_t archive, uint32_t* outResult);

// The strong check: the block behind the archive's end against the caller's
// key, or the strong key setting when the caller gives neither a modulus nor
// an exponent (pointer and non-zero length); `text` (may be null) is hashed
// after the archive. An unknown handle, an archive without its own file or
// with pending changes, or nothing readable behind the archive's end: false,
// result 0, no error.
bool GrFileAuthenticateArchiveEx(uint32_t archive, uint32_t* outResult, const uint8_t* modulus, uint32_t modulusLength,
                                 const uint8_t* exponent, uint32_t exponentLength, const char* text);
