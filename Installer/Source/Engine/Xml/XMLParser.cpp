/*
 * Drives an Expat parse over a file, an archive entry or a memory block and passes its events to
 * the virtual handlers of a derived class. A load calls Prepare and Begin, feeds the data in
 * pieces and calls End once Expat has accepted all of it. Handler results are merged into status_;
 * an error from a handler does not stop the parse, so later ones are still called.
 * LoadInstallerXML sets status_ anew when it opens its file, while the other loads add to what
 * earlier ones left there.
 */
#include "Engine/XMLParser.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Engine/InstallMedia.h"
#include "Engine/InstallerFile.h"
#include "Engine/LocalizedText.h"
#include "Engine/TQXArchive.h"
#include "Engine/TextUtil.h"

namespace {

// XML_Parse takes an int length; memory blocks larger than this are fed in
// pieces of it.
constexpr size_t kMemoryPiece = size_t{1} << 30;

}  // namespace

XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr)) {
  if (!parser_) {
    // Expat could not even allocate its state: as any allocation failure.
    std::abort();
  }
}

XMLParser::~XMLParser() { XML_ParserFree(parser_); }

// Must run before every load: the reset lets the parser be used again but also clears its handlers
// and user data.
void XMLParser::Prepare() {
  XML_ParserReset(parser_, nullptr);
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XMLParser::OnStartElement, &XMLParser::OnEndElement);
  XML_SetCharacterDataHandler(parser_, &XMLParser::OnCharacterData);
  // Parameter entities would pull in an external DTD; no handler loads any
  // external entity either.
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

void XMLParser::OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes) {
  // The user data set in Prepare, which leads from Expat's C callback back to the object.
  auto* parser = static_cast<XMLParser*>(self);
  parser->status_.Merge(parser->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* self, const XML_Char* name) {
  auto* parser = static_cast<XMLParser*>(self);
  parser->status_.Merge(parser->EndElement(name));
}

void XMLParser::OnCharacterData(void* self, const XML_Char* text, int length) {
  auto* parser = static_cast<XMLParser*>(self);
  parser->status_.Merge(parser->CharacterData(text, length));
}

InstallerStatus XMLParser::InternalLoad(GrFileHandle file, std::string_view name) {
  const std::string nativeName = ToNativePath(name);
  // A missing handle takes the same way out as a size that cannot be read.
  const int64_t size = file ? GrFileGetFileSize(file) : -1;
  if (size < 0) {
    InstallerStatus failed = LocalizedError("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, nativeName);
    status_.Merge(failed);
    return failed;
  }

  Prepare();
  // Comes after the size check because Begin may clear the target; a file without a readable size
  // leaves it alone.
  status_.Merge(Begin());

  int64_t remaining = size;
  for (;;) {
    // With "<=" a last chunk of full size is final itself: two chunks' worth of data takes two
    // rounds, not three.
    const bool final = remaining <= static_cast<int64_t>(kChunkSize);
    const uint32_t chunk = final ? static_cast<uint32_t>(remaining) : kChunkSize;
    XML_Status parsed;
    if (chunk == 0) {
      // An empty file, or one that ended on a chunk boundary: Expat has no
      // buffer to hand out for nothing, so the end is signalled directly.
      parsed = XML_Parse(parser_, "", 0, XML_TRUE);
    } else {
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(chunk));
      uint32_t got = 0;
      // The file is read straight into Expat's buffer. A short read has to fail here, since
      // XML_ParseBuffer is told the full chunk and would parse bytes that were never filled.
      if (!buffer || !GrFileReadFile(file, buffer, chunk, &got) || got != chunk) {
        InstallerStatus failed =
            LocalizedError("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0,
                           nativeName, GetVolumeRoot(nativeName));
        status_.Merge(failed);
        return failed;
      }
      parsed = XML_ParseBuffer(parser_, static_cast<int>(chunk), final ? XML_TRUE : XML_FALSE);
    }
    if (parsed != XML_STATUS_OK) {
      InstallerStatus failed =
          LocalizedError("Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                         XML_ErrorString(XML_GetErrorCode(parser_)),
                         static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)), nativeName);
      status_.Merge(failed);
      return failed;
    }
    if (final) break;
    remaining -= chunk;
  }

  status_.Merge(End());
  return status_;
}

InstallerStatus XMLParser::LoadXMLFromArchive(uint32_t archive, std::string_view name) {
  TQXFile file;
  status_.Merge(file.OpenDefaultView(name, archive));
  if (status_.GetSeverity() >= InstallerStatus::kError) return status_;
  return InternalLoad(file.GetHandle(), name);
}

InstallerStatus XMLParser::LoadXMLFromFile(std::string_view path) {
  InstallerFile file;
  status_.Merge(file.Open(path));
  // Also true after an error from an earlier load with this parser, even if the file opened.
  // Warnings do not stop the load.
  if (status_.GetSeverity() >= InstallerStatus::kError) return status_;
  return InternalLoad(file.GetHandle(), path);
}

InstallerStatus XMLParser::LoadXMLFromMemory(const void* bytes, size_t length) {
  Prepare();
  status_.Merge(Begin());
  const char* at = static_cast<const char*>(bytes);
  // A null block counts as empty whatever its length; Expat then reports that it found no element.
  size_t remaining = bytes ? length : 0;
  for (;;) {
    const size_t piece = std::min(remaining, kMemoryPiece);
    const bool final = piece == remaining;
    if (XML_Parse(parser_, piece ? at : "", static_cast<int>(piece), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      InstallerStatus failed = LocalizedError(
          "Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
          XML_ErrorString(XML_GetErrorCode(parser_)), static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)));
      status_.Merge(failed);
      return failed;
    }
    if (final) break;
    at += piece;
    remaining -= piece;
  }
  status_.Merge(End());
  return status_;
}

InstallerStatus XMLParser::LoadInstallerXML(uint32_t archive, std::string_view name, uint32_t optional) {
  std::string path = LocateInstallerFileInArchive(archive, name);
  if (path.empty()) {
    // Leaves before Begin and without touching status_, so the target keeps its entries. Values
    // other than 1 count as required.
    if (optional == 1) return InstallerStatus::Success();
    // Opening the bare name lets the open call produce the error, with the file's name in it.
    path = std::string(name);
  }
  TQXFile file;
  // Assigned, not merged: a failure from an earlier load does not block this one.
  status_ = file.OpenDefaultView(path, archive);
  if (status_.GetSeverity() >= InstallerStatus::kError) return status_;
  InstallerStatus result = InternalLoad(file.GetHandle(), path);
  status_.Merge(result);
  return status_;
}
