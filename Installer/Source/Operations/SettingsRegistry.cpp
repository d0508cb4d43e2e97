/*
 * Stores, reads and removes number and text settings in the registry, below one of two roots under
 * "Software". The flags pick the root and the hives, and each public call first joins root and key
 * with BuildPath, directly or through SetValue or QueryValue. Both save functions turn their value
 * into raw bytes for SetValue; both load functions get raw bytes from QueryValue and convert them
 * by the stored type. A failure returns false and leaves its code as the last error, so the code
 * must be read before another call replaces it.
 */
#include "Operations/SettingsRegistry.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "Corvane/Sys/ErrorContext.h"
#include "Platform/Registry/Registry.h"

namespace SettingsRegistry {

const char kNewKeySecurity[] =
    "D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)";

namespace {

using Platform::Registry::Hive;
namespace Reg = Platform::Registry;

constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorCantOpen = 1011;
// Raw bytes, not characters: a number stored as text has room for 128 UTF-16 units, its terminator
// included.
constexpr uint32_t kNumberBuffer = 256;
constexpr uint32_t kTextBuffer = 8192;

// Both roots end in a backslash. BuildPath relies on this when it appends the key without a
// separator, and DeleteValue when it takes one off the length.
std::string_view Root(uint32_t flags) {
  return (flags & kOnlineServiceRoot) ? "Software\\Linkhall\\" : "Software\\Corvane Entertainment\\";
}

// The full key path, or false (last error 87) when it is longer than the
// 259 characters the registry call was given: a cut path would address
// another key.
bool BuildPath(std::string_view key, uint32_t flags, std::string* path) {
  const std::string_view root = Root(flags);
  // Root and key count together. "Software\Linkhall\" has 18 characters, so a limit of 259 leaves
  // 241 for the key.
  if (root.size() + key.size() > kMaxKeyPath) {
    Corvane::ErrorContext::SetLastError(kErrorInvalidParameter);
    return false;
  }
  path->assign(root);
  path->append(key);
  return true;
}

// Returns false in every case, even for code 0, so that callers can end with "return Fail(code)".
bool Fail(uint32_t code) {
  Corvane::ErrorContext::SetLastError(code);
  return false;
}

// The rule both deletions share: true when one hive succeeded; else the
// current user's code when that hive was tried, else the machine's (0 when
// the flags allowed neither).
bool CombineHives(bool userTried, uint32_t userCode, bool machineTried, uint32_t machineCode) {
  // One success hides the other hive's failure: codes 2 and 0 give true, while 2 and 5 give false
  // with 2 as the last error.
  if ((userTried && userCode == 0) || (machineTried && machineCode == 0)) return true;
  return Fail(userTried ? userCode : machineTried ? machineCode : 0);
}

// strtoul with base 0 on a 32-bit unsigned long: blanks, a sign, the base
// prefix, then digits up to the first that does not fit; overflow gives the
// largest value.
uint32_t ParseNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // Either sign is consumed, but only a minus is remembered.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    // "0x" is a prefix only when a hex digit follows. "0x1F" gives 31; "0xg" stays octal, reads
    // the 0, stops at the x and gives 0. Likewise "010" gives 8 and "09" gives 0.
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      base = 16;
      i += 2;
    }
  }
  // Twice the width of the result, so that a step past 32 bits can be seen before it is lost.
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    // Letters count as digits from 10 up, so this test ends a decimal number at its first letter
    // and an octal one at 8 or 9.
    if (digit >= base) break;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) overflow = true;
    // Holding the value at the limit keeps a long run of digits from overflowing the 64 bits too.
    if (overflow) value = 0xFFFFFFFFull;
  }
  // Comes before the sign is applied: a number that is too large gives the largest value even with
  // a minus in front.
  if (overflow) return 0xFFFFFFFFu;
  const uint32_t result = static_cast<uint32_t>(value);
  // Negation wraps as it does for unsigned long, so "-1" gives 4294967295.
  return negative ? 0u - result : result;
}

// Reads the lowest byte first, the order SaveNumber writes. Missing bytes count as zero and those
// after the fourth are ignored: the two bytes 10 27 (hex) give 10000.
uint32_t DwordOf(const uint8_t* data, uint32_t length) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < length && i < 4; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

// The REG_SZ text up to its first null unit; an odd last byte is no unit.
std::string TextOf(const uint8_t* data, uint32_t length) {
  // The length bounds the search as well, so a value stored without a terminator is read to its
  // end and no further.
  uint32_t units = 0;
  while (units < length / 2 && (data[2 * units] != 0 || data[2 * units + 1] != 0)) ++units;
  return Reg::Utf8FromUtf16Bytes(std::string_view(reinterpret_cast<const char*>(data), units * 2));
}

// Copies the text into the buffer, cut between characters and terminated.
void CopyOut(const std::string& text, char* buffer, size_t capacity) {
  // Without room for even the terminator nothing may be written, and capacity - 1 below would wrap
  // around.
  if (capacity == 0) return;
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  // text[n] is the first byte left out. While it is a UTF-8 continuation byte the cut lies inside
  // a character, so it moves back. With "ab" and a two-byte character in a buffer of 4, n goes
  // from 3 to 2 and "ab" remains.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// One hive of DeleteValue. path has the root chosen by the flags in front.
uint32_t DeleteValueIn(Hive hive, std::string path, std::string_view valueName, size_t rootLength) {
  if (const uint32_t e = Reg::OpenKey(hive, path)) return e;
  if (const uint32_t e = Reg::DeleteValue(hive, path, valueName)) return e;
  while (!path.empty() && path.back() == '\\') path.pop_back();  // so each cut goes one level up
  Reg::KeyInfo info;
  // The value is already gone here, so a code returned from now on concerns only the removal of
  // empty keys.
  if (const uint32_t e = Reg::QueryKeyInfo(hive, path, &info)) return e;
  // A single remaining value or subkey ends the climb. For "Software\Linkhall\Game\Video" with
  // nothing else stored, Video goes first, then Game, then Linkhall.
  while (info.subkeys == 0 && info.values == 0) {
    // The root itself is the last key the walk may remove; "Software" and
    // everything above it stay.
    if (path.size() < rootLength) return 0;
    if (const uint32_t e = Reg::DeleteKey(hive, path)) return e;
    // Tested after the deletion, so that an empty root is removed but its parent is never looked
    // at.
    if (path.size() == rootLength) return 0;
    const size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos) return 0;
    path.resize(slash);
    // The parent's counts must be read anew, since the deletion above has just taken one subkey
    // from it.
    if (const uint32_t e = Reg::OpenKey(hive, path)) return e;
    if (const uint32_t e = Reg::QueryKeyInfo(hive, path, &info)) return e;
  }
  return 0;
}

}  // namespace

bool SetValue(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t type, const void* data,
              uint32_t length, bool withSecurity) {
  std::string path;
  if (!BuildPath(key, flags, &path)) return false;
  // A write goes to exactly one hive, while reads and deletions may try both. kUserOnly makes no
  // difference here.
  const Hive hive = (flags & kMachineWide) ? Hive::LocalMachine : Hive::CurrentUser;
  // The security text only counts for keys this write creates.
  if (const uint32_t e = Reg::CreateKey(hive, path, withSecurity ? kNewKeySecurity : "")) return Fail(e);
  if (const uint32_t e = Reg::SetValue(hive, path, valueName, type, data, length)) return Fail(e);
  return true;
}

// Looks in the current user's hive first and then in the machine's, so a user's value hides a
// machine-wide one. Any failure in the first hive, a missing key or a missing value alike, leads
// on to the second unless kUserOnly forbids it.
bool QueryValue(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t* type, void* buffer,
                uint32_t capacity, uint32_t* length) {
  std::string path;
  if (!BuildPath(key, flags, &path)) return false;
  // This code is reported only when kMachineWide and kUserOnly are both set, because then neither
  // hive is tried.
  uint32_t error = kErrorCantOpen;
  if (!(flags & kMachineWide)) {
    error = Reg::OpenKey(Hive::CurrentUser, path);
    if (error == 0) {
      error = Reg::QueryValue(Hive::CurrentUser, path, valueName, type, buffer, capacity, length);
      if (error == 0) return true;
    }
  }
  if (flags & kUserOnly) return Fail(error);
  // Replaces the user hive's code: when both hives fail, the caller sees the machine's.
  // CombineHives prefers the opposite order.
  error = Reg::OpenKey(Hive::LocalMachine, path);
  if (error == 0) error = Reg::QueryValue(Hive::LocalMachine, path, valueName, type, buffer, capacity, length);
  if (error == 0) return true;
  return Fail(error);
}

bool SaveNumber(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t value, bool withSecurity) {
  // Split by shifts so that the stored order does not depend on the processor: 10000 becomes 10 27
  // 00 00 in hex.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetValue(key, valueName, flags, Reg::kTypeDword, bytes, 4, withSecurity);
}

bool SaveString(std::string_view key, std::string_view valueName, uint32_t flags, std::string_view text,
                bool withSecurity) {
  const std::string bytes = Reg::Utf16Bytes(text);
  // The registry length has 32 bits. A longer text is refused, since the cast below would cut its
  // length.
  if (bytes.size() > 0xFFFFFFFFu) return Fail(kErrorInvalidParameter);
  return SetValue(key, valueName, flags, Reg::kTypeString, bytes.data(), static_cast<uint32_t>(bytes.size()),
                  withSecurity);
}

// Accepts a number stored as a DWORD or as text. Any other type leaves *value as it was and still
// returns true, so a caller can preset a default.
bool LoadNumber(std::string_view key, std::string_view valueName, uint32_t flags, uint32_t* value) {
  uint8_t data[kNumberBuffer];
  uint32_t type = 0, length = 0;
  if (!QueryValue(key, valueName, flags, &type, data, sizeof data, &length)) return false;
  if (type == Reg::kTypeDword) {
    *value = DwordOf(data, length);
  } else if (type == Reg::kTypeString) {
    *value = ParseNumber(TextOf(data, length));
  }
  return true;
}

// The counterpart of LoadNumber: a DWORD is returned as decimal text. Text that does not fit is
// shortened by CopyOut without an error, and any other type leaves the buffer untouched.
bool LoadString(std::string_view key, std::string_view valueName, uint32_t flags, char* buffer, size_t capacity) {
  uint8_t data[kTextBuffer];
  uint32_t type = 0, length = 0;
  if (!QueryValue(key, valueName, flags, &type, data, sizeof data, &length)) return false;
  if (type == Reg::kTypeString) {
    CopyOut(TextOf(data, length), buffer, capacity);
  } else if (type == Reg::kTypeDword) {
    // The longest number, 4294967295, needs 11 bytes with its terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%u", DwordOf(data, length));
    CopyOut(number, buffer, capacity);
  }
  return true;
}

// Without flags the key is deleted in both hives, the second even when the first succeeded.
// kMachineWide leaves out the user's hive and kUserOnly the machine's; with both set nothing is
// tried and the result is false with code 0.
bool DeleteKey(std::string_view key, uint32_t flags) {
  std::string path;
  if (!BuildPath(key, flags, &path)) return false;
  const bool userTried = !(flags & kMachineWide);
  const bool machineTried = !(flags & kUserOnly);
  const uint32_t userCode = userTried ? Reg::DeleteKey(Hive::CurrentUser, path) : 0;
  const uint32_t machineCode = machineTried ? Reg::DeleteKey(Hive::LocalMachine, path) : 0;
  return CombineHives(userTried, userCode, machineTried, machineCode);
}

bool DeleteValue(std::string_view key, std::string_view valueName, uint32_t flags) {
  std::string path;
  if (!BuildPath(key, flags, &path)) return false;
  // DeleteValueIn compares this with a path stripped of trailing backslashes, so
  // "Software\Linkhall\" must count as 17, not 18.
  const size_t rootLength = Root(flags).size() - 1;  // without its backslash
  const bool userTried = !(flags & kMachineWide);
  const bool machineTried = !(flags & kUserOnly);
  const uint32_t userCode = userTried ? DeleteValueIn(Hive::CurrentUser, path, valueName, rootLength) : 0;
  const uint32_t machineCode = machineTried ? DeleteValueIn(Hive::LocalMachine, path, valueName, rootLength) : 0;
  return CombineHives(userTried, userCode, machineTried, machineCode);
}

}  // namespace SettingsRegistry
