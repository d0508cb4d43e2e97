/*
 * Turns image names into bitmaps, trying locale folders of the skin archive in turn, and owns the
 * results. LoadImage builds the candidate paths, LoadCandidate reads and decodes one, and the
 * caches spare a second read of a picture that decoded. Returned bitmaps stay owned here, so
 * callers must stop using them before ReleaseAll or the destructor runs.
 */
#include "UI/Skin/SkinResources.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"
#include "UI/Skin/SkinArchive.h"

namespace G = Platform::Graphics;

namespace {

// Paths are cut as the archive's names are: at most 259 characters.
std::string CutPath(const std::string& text) { return text.size() > 259 ? text.substr(0, 259) : text; }

}  // namespace

std::string LocaleCodeText(uint32_t code) {
  std::string text(4, '\0');
  // The first character sits in the highest byte: 0x656E5553 gives "enUS".
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

G::HBITMAP DecodePicture(const void* data, size_t size) {
  if (data == nullptr || size == 0) return G::HBITMAP{};
  return G::LoadBitmapFromImageData(static_cast<const uint8_t*>(data), size);
}

CSkinResMng::~CSkinResMng() { ReleaseAll(); }

bool CSkinResMng::SetLocale(uint32_t code) {
  locale_ = code;
  return true;
}

void CSkinResMng::SetLocaleText(const char* text) {
  if (text == nullptr || std::strlen(text) < 4) {
    // Zero stands for no locale, and LoadImage then uses enUS.
    locale_ = 0;
    return;
  }
  uint32_t code = 0;
  for (int i = 0; i < 4; ++i) code = code << 8 | static_cast<uint8_t>(text[i]);
  locale_ = code;
}

const SkinImageEntry* CSkinResMng::Find(const std::string& path) const {
  auto found = byPath_.find(path);
  return found == byPath_.end() ? nullptr : found->second.get();
}

CSkinResMng::HBITMAP CSkinResMng::LoadCandidate(const std::string& name, const std::string& path, bool* found) {
  *found = false;
  if (const SkinImageEntry* cached = Find(path)) {
    *found = true;
    return cached->bitmap;
  }
  void* buffer = nullptr;
  uint64_t size = 0;
  if (!SkinArchive::Instance().LoadFile(path.c_str(), &buffer, &size)) return HBITMAP{};
  // A file that was read ends the search, whether it decodes or not.
  *found = true;
  if (buffer == nullptr || size == 0) {
    SkinArchive::FreeBuffer(buffer);
    return HBITMAP{};
  }
  const HBITMAP bitmap = DecodePicture(buffer, static_cast<size_t>(size));
  SkinArchive::FreeBuffer(buffer);
  if (!bitmap) return HBITMAP{};
  auto entry = std::make_unique<SkinImageEntry>(SkinImageEntry{name, path, bitmap});
  // byPath_ owns the entry and byBitmap_ just points to it; moving the unique_ptr does not move
  // the entry, so the pointer holds.
  byBitmap_[bitmap] = entry.get();
  byPath_[path] = std::move(entry);
  return bitmap;
}

CSkinResMng::HBITMAP CSkinResMng::LoadImage(const char* name) {
  if (name == nullptr) return HBITMAP{};
  const std::string image = name;
  const uint32_t locale = locale_ != 0 ? locale_ : MakeLocaleCode("enUS");
  const std::string request = LocaleCodeText(locale) + "/" + image;
  if (auto known = byRequest_.find(request); known != byRequest_.end()) {
    if (const SkinImageEntry* cached = Find(known->second)) return cached->bitmap;
  }
  // For enGB and "a.jpg" the order is "enGB/a.jpg", "enUS/a.jpg", "a.jpg"; a locale with no second
  // folder goes straight from its own to the bare name.
  std::vector<std::string> candidates{CutPath(LocaleCodeText(locale) + "/" + image)};
  const char* second = nullptr;
  if (locale == MakeLocaleCode("enCN")) second = "zhCN";
  if (locale == MakeLocaleCode("enGB")) second = "enUS";
  if (locale == MakeLocaleCode("enTW")) second = "zhTW";
  if (second != nullptr) candidates.push_back(CutPath(std::string(second) + "/" + image));
  candidates.push_back(CutPath(image));
  for (const std::string& path : candidates) {
    bool found = false;
    const HBITMAP bitmap = LoadCandidate(image, path, &found);
    if (!found) continue;
    // Only successes are remembered, so a request that failed is searched again next time.
    if (bitmap) byRequest_[request] = path;
    return bitmap;
  }
  return HBITMAP{};
}

void CSkinResMng::ReleaseAll() {
  // The entries hold the handles, so the bitmaps are deleted before the maps are emptied.
  for (auto& [path, entry] : byPath_) G::DeleteObject(entry->bitmap);
  byPath_.clear();
  byBitmap_.clear();
  byRequest_.clear();
}
