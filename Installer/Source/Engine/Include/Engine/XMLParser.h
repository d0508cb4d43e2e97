#pragma once
// Base of every XML reader of the installer (data files, the install script,
// the uninstall file): Expat's callbacks become virtual operations that
// answer with status records, and the parser keeps the worst of them.
//
// A subclass implements the five callbacks and calls one of the loaders:
//
//   class MyParser : public XMLParser { ... };
//   MyParser parser;
//   InstallerStatus status = parser.LoadXMLFromArchive(archive, "InstallerFileList.xml");
//
// Texts reach the callbacks as UTF-8, entities replaced and line ends
// turned into LF. A callback's ERROR does not stop the parse: the document
// is read to its end and the worst status is returned. Expat's limits on
// entity amplification stay on, and no external entity or external DTD is
// ever read.
//
// An object serves one load: its status is never reset, so a second load
// starts from the first one's worst status.

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Engine/InstallerStatus.h"
#include "Tessel/GrFile.h"

class XMLParser {
 public:
  // Bytes read and parsed per step.
  static constexpr uint32_t kChunkSize = 131072;

  XMLParser();
  virtual ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Once, before the first byte is parsed.
  virtual InstallerStatus Begin() = 0;
  // attributes: alternating names and values, ended by a null entry.
  virtual InstallerStatus StartElement(const XML_Char* name, const XML_Char** attributes) = 0;
  // A run of character data, not terminated.
  virtual InstallerStatus CharacterData(const XML_Char* text, int length) = 0;
  virtual InstallerStatus EndElement(const XML_Char* name) = 0;
  // Once, after the last chunk parsed successfully.
  virtual InstallerStatus End() = 0;

  // The named file in that archive (0: any open archive, then the disk).
  InstallerStatus LoadXMLFromArchive(uint32_t archive, std::string_view name);
  InstallerStatus LoadXMLFromFile(std::string_view path);
  InstallerStatus LoadXMLFromMemory(const void* bytes, size_t length);
  // An installer file: looked up in the install-media folders of the
  // archive first. With optional 1 a file the lookup cannot find is SUCCESS
  // and nothing is parsed; otherwise the plain name is opened.
  InstallerStatus LoadInstallerXML(uint32_t archive, std::string_view name, uint32_t optional);

  const InstallerStatus& GetStatus() const { return status_; }

 protected:
  // Parses an open file from its start in chunks of kChunkSize.
  InstallerStatus InternalLoad(GrFileHandle file, std::string_view name);
  // Expat's line (from 1) of the element whose callback is running.
  uint32_t GetCurrentLine() const { return static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)); }

 private:
  void Prepare();
  static void OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes);
  static void OnEndElement(void* self, const XML_Char* name);
  static void OnCharacterData(void* self, const XML_Char* text, int length);

  XML_Parser parser_;
  InstallerStatus status_;
};
