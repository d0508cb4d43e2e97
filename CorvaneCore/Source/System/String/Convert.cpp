// UTF-8 <-> UTF-16 and Windows-1252 conversions.

#include <cstring>

#include "Corvane/Sys/String.h"

namespace Corvane::String {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Smallest code point each sequence length may carry; anything below is an
// overlong form (C0 80 must not pass for a terminator, C0 AF not for '/').
constexpr uint32_t kMinForLength[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
// Bits of the lead byte that belong to the code point, indexed by sequence length: for a
// three-byte lead E2, 0x0F leaves 2.
constexpr uint8_t kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Expects a lead of 0xC0 or above. The old five- and six-byte forms are still measured, so that a
// complete one is consumed whole and gives one replacement instead of several.
size_t SequenceLength(uint8_t lead) {
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

// Windows-1252 bytes 0x80-0x9F; the five the code page leaves undefined map
// to the C1 control of the same value, as the system's converter does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

// Counts units, not characters: a surrogate pair counts as two.
size_t Length16(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Returns 0 once the terminator is written, 1 when dest is full, -1 when a bounded source ends
// without a terminator, and minus the sequence length when it ends inside a sequence. Then
// bytesRead stops before that sequence, so a caller can go on from there with more data.
int ConvertUTF8ToUTF16(char16_t* dest, size_t destUnits, const char* source, size_t sourceBytes, size_t* unitsWritten,
                       size_t* bytesRead) {
  static const char kEmpty[1] = {0};
  const bool bounded = sourceBytes != kUntilNul;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source ? source : kEmpty);
  // A null source reads as an empty text. With a bound it holds zero bytes, not even a terminator,
  // and so ends in -1.
  if (!source && bounded) sourceBytes = 0;
  // No room means that the first unit to be written returns 1 before the null pointer is touched.
  if (!dest) destUnits = 0;
  size_t pos = 0;
  size_t out = 0;
  int status;
  for (;;) {
    if (bounded && pos >= sourceBytes) {
      status = -1;
      break;
    }
    const uint8_t lead = s[pos];
    uint32_t cp;
    size_t used = 1;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead < 0xC0) {
      cp = kReplacement;  // continuation byte without a lead
    } else {
      const size_t need = SequenceLength(lead);
      // Each continuation byte adds six bits. E2 82 AC: 2, then 2 * 64 + 2 = 130, then 130 * 64 +
      // 44 = 8364, which is 0x20AC.
      uint32_t acc = lead & kLeadMask[need];
      bool bad = false;
      bool truncated = false;
      size_t i = 1;
      for (; i < need; ++i) {
        if (bounded && pos + i >= sourceBytes) {
          truncated = true;
          break;
        }
        const uint8_t c = s[pos + i];
        if ((c & 0xC0) != 0x80) {  // also stops at a terminator
          bad = true;
          break;
        }
        acc = (acc << 6) | (c & 0x3F);
      }
      if (truncated) {
        status = -static_cast<int>(need);
        break;
      }
      // The byte that broke the sequence isn't consumed and is decoded afresh: C3 41 gives a
      // replacement and then "A".
      used = i;
      if (bad || acc < kMinForLength[need] || acc > 0x10FFFF || (acc >= 0xD800 && acc <= 0xDFFF)) {
        cp = kReplacement;
      } else {
        cp = acc;
      }
    }
    if (cp == 0) {
      // The terminator is counted in unitsWritten but not in bytesRead, since the loop ends before
      // pos moves on.
      if (out >= destUnits) {
        status = 1;
        break;
      }
      dest[out++] = 0;
      status = 0;
      break;
    }
    if (cp <= 0xFFFF) {
      if (out >= destUnits) {
        status = 1;
        break;
      }
      dest[out++] = static_cast<char16_t>(cp);
    } else {
      // A pair is written whole or not at all, so a full buffer can't end in half a character.
      if (destUnits - out < 2) {
        status = 1;
        break;
      }
      // For 0x1F600 the rest is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      dest[out++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      dest[out++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    pos += used;
  }
  // Keep a partial result readable as a text; the status still says it is partial.
  if (status != 0 && out < destUnits) dest[out] = 0;
  if (unitsWritten) *unitsWritten = out;
  if (bytesRead) *bytesRead = pos;
  return status;
}

// Mirrors the other direction, but a positive status is the number of bytes the next character
// needs, from 1 to 4.
int ConvertUTF16ToUTF8(char* dest, size_t destBytes, const char16_t* source, size_t sourceUnits, size_t* bytesWritten,
                       size_t* unitsRead) {
  static const char16_t kEmpty[1] = {0};
  const bool bounded = sourceUnits != kUntilNul;
  const char16_t* s = source ? source : kEmpty;
  if (!source && bounded) sourceUnits = 0;
  if (!dest) destBytes = 0;
  size_t pos = 0;
  size_t out = 0;
  int status;
  for (;;) {
    if (bounded && pos >= sourceUnits) {
      status = -1;
      break;
    }
    uint32_t cp = s[pos];
    size_t used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high half at the end of a bounded source is left unread, so it can be joined with its
      // low half in a later call.
      if (bounded && pos + 1 >= sourceUnits) {
        status = -1;
        break;
      }
      const uint32_t low = s[pos + 1];  // a terminator here is simply not a low half
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = ((cp - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
        used = 2;
      }
    }
    if (cp == 0) {
      if (out >= destBytes) {
        status = 1;
        break;
      }
      dest[out++] = 0;
      status = 0;
      break;
    }
    const size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // Checked before any byte is written, so a sequence is never cut in two.
    if (destBytes - out < len) {
      status = static_cast<int>(len);
      break;
    }
    switch (len) {
      case 1:
        dest[out++] = static_cast<char>(cp);
        break;
      case 2:
        dest[out++] = static_cast<char>(0xC0 | (cp >> 6));
        dest[out++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      case 3:
        dest[out++] = static_cast<char>(0xE0 | (cp >> 12));
        dest[out++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        dest[out++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      default:
        dest[out++] = static_cast<char>(0xF0 | (cp >> 18));
        dest[out++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        dest[out++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        dest[out++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    }
    pos += used;
  }
  // This closing zero isn't counted in bytesWritten, and there is none when the buffer is exactly
  // full.
  if (status != 0 && out < destBytes) dest[out] = 0;
  if (bytesWritten) *bytesWritten = out;
  if (unitsRead) *unitsRead = pos;
  return status;
}

int CopyUTF16ToUTF8(char* dest, size_t destBytes, const char16_t* source) {
  return ConvertUTF16ToUTF8(dest, destBytes, source, kUntilNul, nullptr, nullptr);
}

char16_t AnsiToUnit(uint8_t byte) {
  if (byte >= 0x80 && byte < 0xA0) return kCp1252High[byte - 0x80];
  return byte;
}

// Zero means that the unit has no byte, but it is also the answer for unit 0, so callers must deal
// with the terminator first.
uint8_t UnitToAnsi(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<uint8_t>(unit);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == unit) return static_cast<uint8_t>(0x80 + i);
  }
  return 0;
}

void WideBuffer::Reset() {
  // data_ points either at the inline array or at a heap block owned by this object; only the
  // latter may be deleted.
  if (data_ != inline_) delete[] data_;
  data_ = inline_;
  inline_[0] = 0;
  count_ = 0;
}

void WideBuffer::Construct(const char* text) {
  Reset();
  // One UTF-8 byte never gives more than one unit, so length + 1 units hold
  // the text and its terminator.
  count_ = String::Length(text) + 1;
  if (count_ > kInlineUnits) data_ = new char16_t[count_];
  ConvertUTF8ToUTF16(data_, count_, text ? text : "", kUntilNul, nullptr, nullptr);
}

void AnsiBuffer::Reset() {
  if (data_ != inline_) delete[] data_;
  data_ = inline_;
  inline_[0] = 0;
  count_ = 0;
}

// Goes through UTF-16 to reuse the decoder. Each character takes at least one UTF-8 byte and gives
// one output byte, so length + 1 bytes are enough.
void AnsiBuffer::Construct(const char* text) {
  Reset();
  count_ = String::Length(text) + 1;
  if (count_ > kInlineBytes) data_ = new char[count_];
  WideBuffer wide(text);
  const char16_t* w = wide.Get();
  size_t out = 0;
  for (size_t i = 0; w[i] && out + 1 < count_; ++i) {
    char16_t u = w[i];
    // Looking one unit ahead stays inside the text: w[i] isn't the terminator, so w[i + 1] is at
    // worst the terminator itself.
    if (u >= 0xD800 && u <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      ++i;  // one character, one "_"
      data_[out++] = '_';
      continue;
    }
    const uint8_t b = UnitToAnsi(u);
    // A zero byte would end the text early, so units without a byte become "_".
    data_[out++] = b ? static_cast<char>(b) : '_';
  }
  data_[out] = 0;
}

int ANSIToUTF8(char* dest, size_t destBytes, const char* ansiText) {
  const char* text = ansiText ? ansiText : "";
  const size_t len = Length(text);
  char16_t inlineArea[300];
  // Up to 299 characters and the terminator fit on the stack; longer texts take a heap block that
  // is freed after the conversion.
  char16_t* wide = len + 1 <= 300 ? inlineArea : new char16_t[len + 1];
  for (size_t i = 0; i < len; ++i) wide[i] = AnsiToUnit(static_cast<uint8_t>(text[i]));
  wide[len] = 0;
  const int status = ConvertUTF16ToUTF8(dest, destBytes, wide, kUntilNul, nullptr, nullptr);
  if (wide != inlineArea) delete[] wide;
  return status;
}

}  // namespace Corvane::String
