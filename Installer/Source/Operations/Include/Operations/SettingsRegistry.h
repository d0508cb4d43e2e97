#pragma once
// The system's own settings in the registry. Every call names a settings key
// below a fixed root ("Software\Corvane Entertainment\", or
// "Software\Linkhall\" on request), a value name and a flag word that picks
// the root and the hives. Reads try HKEY_CURRENT_USER first, then
// HKEY_LOCAL_MACHINE; writes go to one of them. On false the thread's last
// error (Corvane::ErrorContext::GetLastError) holds the registry's error
// number.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace SettingsRegistry {

// Flag word; bits above these are ignored.
constexpr uint32_t kUserOnly = 1;           // reads and deletions leave HKEY_LOCAL_MACHINE alone
constexpr uint32_t kOnlineServiceRoot = 2;  // "Software\Linkhall\" instead of the maker's root
constexpr uint32_t kMachineWide = 4;        // writes go to HKEY_LOCAL_MACHINE; reads and deletions
                                            // leave HKEY_CURRENT_USER alone

// A root and key text longer than this are refused (last error 87).
constexpr size_t kMaxKeyPath = 259;

// The security text recorded on keys a write creates when asked to: the
// Users group gets full control. It is never applied to anything.
extern const char kNewKeySecurity[];

bool SaveNumber(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t value, bool withSecurity);
// A REG_SZ of the text's UTF-16 units, two bytes each, without a terminator.
bool SaveString(std::string_view key, std::string_view valueName, uint32_t flags, std::string_view text,
                bool withSecurity);
// REG_DWORD as stored; REG_SZ parsed as an unsigned number ("0x" hex, a
// leading 0 octal, else decimal, up to the first character that does not
// fit). Any other type answers true and leaves value unchanged.
bool LoadNumber(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t* value);
// REG_SZ as UTF-8, cut to the capacity between characters and terminated;
// REG_DWORD printed as "%u". Any other type answers true and leaves the
// buffer unchanged.
bool LoadString(std::string_view key, std::string_view valueName, uint32_t flags, char* buffer, size_t capacity);
// Deletes the settings key (refused while it has subkeys) in each hive the
// flags allow; true when one deletion succeeded.
bool DeleteKey(std::string_view key, uint32_t flags);
// Deletes the value, then every key above it that became empty, up to and
// including the root the flags chose; "Software" always stays.
bool DeleteValue(std::string_view key, std::string_view valueName, uint32_t flags);

// The one value setter and the one value query the calls above share.
bool SetValue(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t type, const void* data,
              uint32_t length, bool withSecurity);
bool QueryValue(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t* type, void* buffer,
                uint32_t capacity, uint32_t* length);

}  // namespace SettingsRegistry
