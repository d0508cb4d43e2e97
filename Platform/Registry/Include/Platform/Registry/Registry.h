#pragma once
// The registry store: the hives HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT as text files under the machine-state root, with the
// calls and error numbers the system's Windows code expects.
//
// Keys hold subkeys and values. Key paths are names joined by '\'; names of
// keys and values compare case-blind (ASCII letters) and keep the case they
// were created with. Values are typed bytes: REG_SZ holds exactly the UTF-16
// bytes given (no terminator is added), REG_DWORD four bytes, REG_BINARY
// anything. Every call is one transaction on the hive file: changes are read,
// made and saved whole under the hive's advisory lock, so two processes never
// lose each other's change and a process killed mid-save leaves the file as it
// was before or after the change. A key's creation security text is recorded
// as given and never applied.
//
// Calls return 0 or a Windows error number; paths and names are UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Registry {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };
// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT".
std::string_view HiveName(Hive hive);

// Value types.
constexpr uint32_t kTypeNone = 0;
constexpr uint32_t kTypeString = 1;  // REG_SZ
constexpr uint32_t kTypeExpandString = 2;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;
constexpr uint32_t kTypeMultiString = 7;
constexpr uint32_t kTypeQword = 11;

// Windows error numbers the calls answer with.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;       // no such key or value
constexpr uint32_t kErrorAccessDenied = 5;       // deleting a key that has subkeys, or a hive root
constexpr uint32_t kErrorInvalidParameter = 87;  // malformed path or name, oversized data
constexpr uint32_t kErrorMoreData = 234;         // value larger than the caller's buffer
constexpr uint32_t kErrorCantOpen = 1011;
constexpr uint32_t kErrorCantRead = 1012;   // hive file unreadable
constexpr uint32_t kErrorCantWrite = 1013;  // hive file could not be saved
constexpr uint32_t kErrorCorrupt = 1015;    // hive file does not parse; it is never overwritten

// Limits: a key name 255 bytes, a value name 16383 bytes, a value 1 MiB.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxValueSize = 1u << 20;

// Paths: "" is the hive root; names are separated by one '\'; one trailing
// '\' is ignored; a leading '\', an empty name or an oversized name is
// kErrorInvalidParameter.

// Creates the key and any missing parents, or opens it when it exists.
// The security text is recorded on every key this call creates (when not
// empty) and never on an existing key. created reports whether the key
// itself was new.
uint32_t CreateKey(Hive hive, std::string_view path, std::string_view security = {}, bool* created = nullptr);
// 0 when the key exists, else kErrorFileNotFound.
uint32_t OpenKey(Hive hive, std::string_view path);
// Sets (creates or replaces) a value of an existing key.
uint32_t SetValue(Hive hive, std::string_view path, std::string_view name, uint32_t type, const void* data,
                  uint32_t size);
// Reads a value the way RegQueryValueEx does: type and size (either may be
// null) are reported when the value exists; a buffer smaller than the value
// gets nothing and the answer is kErrorMoreData; a null buffer only asks for
// the size.
uint32_t QueryValue(Hive hive, std::string_view path, std::string_view name, uint32_t* type, void* data,
                    uint32_t capacity, uint32_t* size);
uint32_t DeleteValue(Hive hive, std::string_view path, std::string_view name);
// Deletes a key with its values; refused (kErrorAccessDenied) while it has
// subkeys, and for the hive root.
uint32_t DeleteKey(Hive hive, std::string_view path);

struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t values = 0;
};
uint32_t QueryKeyInfo(Hive hive, std::string_view path, KeyInfo* info);
// Subkey names in case-blind order; value names in creation order.
uint32_t EnumerateSubkeys(Hive hive, std::string_view path, std::vector<std::string>* names);
uint32_t EnumerateValues(Hive hive, std::string_view path, std::vector<std::string>* names);
// The key's path with every name in its creation case.
uint32_t GetKeyPath(Hive hive, std::string_view path, std::string* storedPath);
// The security text recorded when the key was created ("" for none).
uint32_t GetKeySecurity(Hive hive, std::string_view path, std::string* security);

// Convenience for callers that want a whole value.
struct Value {
  uint32_t type = kTypeNone;
  std::string data;  // raw bytes
};
std::optional<Value> ReadValue(Hive hive, std::string_view path, std::string_view name);
// REG_SZ bytes of a UTF-8 text (UTF-16LE, no terminator) and back.
std::string Utf16Bytes(std::string_view utf8);
std::string Utf8FromUtf16Bytes(std::string_view bytes);

// Host path of the hive's file: "<machine-state root>/registry/<hive name>.reg".
std::string HiveFilePath(Hive hive);

}  // namespace Platform::Registry
