#pragma once
// The skin image manager: one per skinned dialog. It finds a picture for the
// user's language in the skin archive, decodes it and keeps the bitmap until
// the dialog lets go of its pictures; the widgets only borrow them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Platform/Graphics/Basics.h"

// Four-character locale codes, first character in the most significant byte.
constexpr uint32_t MakeLocaleCode(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 | static_cast<uint8_t>(text[3]);
}
// The code's four characters, most significant byte first.
std::string LocaleCodeText(uint32_t code);

// A bitmap decoded from an image file in memory (BMP, JPEG or PNG), or none.
// The decoders are capped: hostile files give none.
Platform::Graphics::HBITMAP DecodePicture(const void* data, size_t size);

struct SkinImageEntry {
  std::string name;  // as asked for
  std::string path;  // the candidate under which it was found
  Platform::Graphics::HBITMAP bitmap;
};

class CSkinResMng {
 public:
  using HBITMAP = Platform::Graphics::HBITMAP;

  CSkinResMng() = default;
  CSkinResMng(const CSkinResMng&) = delete;
  CSkinResMng& operator=(const CSkinResMng&) = delete;
  virtual ~CSkinResMng();

  bool SetLocale(uint32_t code);
  // The first four characters; a shorter text sets no code (so "enUS" is used).
  void SetLocaleText(const char* text);
  uint32_t GetLocale() const { return locale_; }

  // The bitmap for the name: "<locale>/<name>", for enCN, enGB and enTW also
  // "zhCN/", "enUS/" and "zhTW/", then the bare name; cached by the path under
  // which it was found. None when no candidate can be read and decoded.
  HBITMAP LoadImage(const char* name);
  const SkinImageEntry* Find(const std::string& path) const;
  // Deletes every bitmap handed out.
  void ReleaseAll();
  size_t Count() const { return byPath_.size(); }

 private:
  HBITMAP LoadCandidate(const std::string& name, const std::string& path, bool* found);

  std::map<std::string, std::unique_ptr<SkinImageEntry>> byPath_;
  std::map<HBITMAP, SkinImageEntry*> byBitmap_;
  // Locale and name of a request -> the path it was found under, so asking
  // again reads no candidate that was missing the first time.
  std::map<std::string, std::string> byRequest_;
  uint32_t locale_ = 0;
};
