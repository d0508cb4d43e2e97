/*
 * Extracts component descriptions, small XML texts, from the different containers that can hold
 * them and turns them into ComponentRecord entries. Each Read function locates the text in its own
 * kind of file, limits its size and passes it to ParseComponentDescription, which runs expat over
 * it in a single call. The expat callbacks share one ParserState: the start of a component clears
 * its fields, character data fills them, and the end appends a record. Records are appended to the
 * caller's vector, which is not cleared here.
 */
#include "Patching/ComponentDescription.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Path.h"
#include "Patching/MachOSectionReader.h"
#include "Platform/Resources/ModuleResources.h"
#include "Tessel/GrFile.h"

namespace {

// Lives on the stack of ParseComponentDescription for one parse. The elements vector is the stack
// of open element names, and its last entry decides which field a piece of text belongs to.
struct ParserState {
  std::vector<ComponentRecord>* out;
  const char* location;
  ComponentCode product;
  ComponentCode component;
  std::string version;
  std::vector<std::string> elements;
};

const uint32_t kVm2Number = ComponentCode::FromText("VM2").ToNumber();

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<ParserState*>(data);
  if (std::strcmp(name, "component") == 0) {
    // Without this reset, a component lacking a version or code would inherit the value of the one
    // before it.
    s->product = ComponentCode{};
    s->component = ComponentCode{};
    s->version.clear();
  }
  s->elements.emplace_back(name);
}

void XMLCALL EndElement(void* data, const XML_Char* name) {
  auto* s = static_cast<ParserState*>(data);
  // The strategy game's earlier product code is read as its current one.
  if (s->product.ToNumber() == kVm2Number) s->product = ComponentCode::FromText("Y2");
  if (std::strcmp(name, "component") == 0) {
    s->out->push_back(ComponentRecord{s->product, s->component, s->location ? s->location : "", s->version});
  }
  if (!s->elements.empty()) s->elements.pop_back();
}

// Each piece of character data replaces the earlier value: a text split into
// pieces keeps its last one.
void XMLCALL CharacterData(void* data, const XML_Char* text, int length) {
  auto* s = static_cast<ParserState*>(data);
  if (s->elements.empty() || length < 0) return;
  const std::string_view piece(text, static_cast<size_t>(length));
  // Only the innermost element counts. The line breaks between child elements arrive with
  // "component" on top and are ignored, so they cannot overwrite a value already read.
  const std::string& top = s->elements.back();
  if (top == "product") {
    s->product = ComponentCode::FromText(piece);
  } else if (top == "name") {
    s->component = ComponentCode::FromText(piece);
  } else if (top == "version") {
    s->version.assign(piece);
  }
}

bool Parse(const char* location, const std::string& text, std::vector<ComponentRecord>* out) {
  return ParseComponentDescription(location, text.data(), text.size(), out);
}

bool ReadCoreFile(const char* path, uint64_t offset, uint32_t count, std::string* out) {
  Corvane::FileHandle* file = nullptr;
  if (!Corvane::File::Open(path, Corvane::kFileRead | Corvane::kFileShareRead | Corvane::kFileMustExist, &file)) {
    return false;
  }
  out->assign(count, '\0');
  // An empty range succeeds without a read. The result is kept in ok so that the file is closed on
  // failure as well.
  const bool ok = count == 0 || Corvane::File::ReadAtExact(file, out->data(), static_cast<int64_t>(offset), count);
  Corvane::File::Close(file);
  return ok;
}

}  // namespace

bool ParseComponentDescription(const char* location, const char* text, size_t length,
                               std::vector<ComponentRecord>* out) {
  // A null text is accepted only with length zero. The size limit also has to stay within int, the
  // type expat takes for the length.
  if (!out || (!text && length) || length > kMaxDescriptionBytes) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  ParserState state{out, location, {}, {}, {}, {}};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser, CharacterData);
  // The final argument marks this as the whole document, so an unclosed element is an error.
  // Components completed before an error are already in the caller's vector even though the result
  // is false.
  const bool accepted = XML_Parse(parser, text ? text : "", static_cast<int>(length), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return accepted;
}

bool ReadModuleComponent(const char* path, std::vector<ComponentRecord>* out) {
  Platform::Resources::ModuleFile module;
  if (!out || !module.Open(path)) return false;
  const auto name = Platform::Resources::ResourceName::Text(kDescriptionResourceName);
  std::vector<uint8_t> bytes;
  if (!module.Load(name, name, &bytes, kMaxDescriptionBytes)) return false;
  return ParseComponentDescription(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), out);
}

bool ReadBundleComponent(const char* path, std::vector<ComponentRecord>* out) {
  constexpr size_t kPathBuffer = 261;
  char contents[kPathBuffer], resources[kPathBuffer], file[kPathBuffer];
  // Builds path, then Contents, Resources and the description file name, each step using the
  // buffer filled by the one before.
  if (!out || !path || !Corvane::Path::Combine(contents, sizeof contents, path, "Contents") ||
      !Corvane::Path::Combine(resources, sizeof resources, contents, "Resources") ||
      !Corvane::Path::Combine(file, sizeof file, resources, kDescriptionFileName)) {
    return false;
  }
  Corvane::FileInfo info{};
  if (!Corvane::File::GetInfo(file, &info) || (info.attributes & Corvane::kFileAttrDirectory) || info.size < 0 ||
      static_cast<uint64_t>(info.size) > kMaxDescriptionBytes) {
    return false;
  }
  // Read access only: a read-only description must be found as well.
  std::string text;
  if (!ReadCoreFile(file, 0, static_cast<uint32_t>(info.size), &text)) return false;
  return Parse(path, text, out);
}

bool ReadArchiveComponent(const char* path, std::vector<ComponentRecord>* out) {
  if (!out || !path || !*path) return false;
  // The path may name a folder inside the archive after the first '#': "data.arc#sub" opens
  // "data.arc" and looks in "sub". Without a '#' the folder is empty.
  const char* hash = std::strchr(path, '#');
  const std::string archivePath = hash ? std::string(path, hash) : std::string(path);
  const std::string folder = hash ? std::string(hash + 1) : std::string();
  std::string name;
  if (!Corvane::Path::JoinToString(name, folder, kDescriptionFileName)) return false;

  uint32_t archive = 0;
  if (!GrFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return false;
  std::string text;
  bool tooLarge = false;
  GrFileHandle file = nullptr;
  if (GrFileOpenFile(archive, name.c_str(), 0, &file) && file) {
    const int64_t size = GrFileGetFileSize64(file);
    if (size < 0 || static_cast<uint64_t>(size) > kMaxDescriptionBytes) {
      // Remembered instead of returned at once, so that the file and then the archive are closed
      // first. A negative size leaves the text empty, like a failed read.
      tooLarge = size > 0;
    } else {
      text.assign(static_cast<size_t>(size), '\0');
      uint32_t got = 0;
      // A short read counts as a failure, since a cut text could lose components.
      if (size == 0 || !GrFileReadFile(file, text.data(), static_cast<uint32_t>(size), &got) || got != size) {
        text.clear();
      }
    }
    GrFileCloseFile(file);
  }
  GrFileCloseArchive(archive);
  if (tooLarge) return false;
  // The text ends at its first zero byte; an unreadable file parses as the
  // empty text, which the parser rejects.
  text.resize(std::strlen(text.c_str()));
  return Parse(path, text, out);
}

bool ReadExecutableComponent(const char* path, std::vector<ComponentRecord>* out) {
  BinaryFileStream file;
  if (!out || !file.Open(path)) return false;
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!FindExecutableSection(file, &offset, &size) || size > kMaxDescriptionBytes) return false;
  std::string text(size, '\0');
  if (!file.Seek(offset) || !file.ReadExact(text.data(), size)) return false;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return Parse(path, text, out);
}

bool ReadOffsetTextComponent(const char* path, std::vector<ComponentRecord>* out) {
  if (!out || !path) return false;
  Corvane::FileInfo info{};
  if (!Corvane::File::GetInfo(path, &info) || (info.attributes & Corvane::kFileAttrDirectory) || info.size < 4) {
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.size);
  std::string head;
  if (!ReadCoreFile(path, 0, 4, &head)) return false;
  // The first four bytes hold the little-endian offset of the text from the start of the file. In
  // a file of 100 bytes, an offset of 40 leaves at most 60 to read; an offset of 100 gives an
  // empty text, which the parser rejects.
  const uint64_t offset = Corvane::LoadLE32(reinterpret_cast<const uint8_t*>(head.data()));
  if (offset > size) return false;
  // One byte past the limit tells a text that is too long from one that fits.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size - offset, kMaxDescriptionBytes + 1));
  std::string text;
  if (!ReadCoreFile(path, offset, count, &text)) return false;
  // The zero is looked for before the size is judged, so a text of exactly the limit followed by a
  // zero still passes.
  const size_t end = text.find('\0');
  if (end != std::string::npos) {
    text.resize(end);
  } else if (text.size() > kMaxDescriptionBytes) {
    return false;
  }
  return Parse(path, text, out);
}
