#pragma once
// The component description: a small XML text naming a component's product,
// the component itself and its version. It lives as "DavedadOvadadize.xml"
// in a TQX archive or a Mac bundle, as the resource "DAVEDADOVADADIZE" of a
// Windows program or library, or as a section of a Mach-O executable. Each
// reader gets the text from its place and hands it to one parser, which
// appends a ComponentRecord per "component" element.
//
// Descriptions come from installed files, which are outside input: a text
// (file, resource or section) over 1 MiB is refused before it is read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Patching/ComponentVersion.h"

constexpr uint32_t kMaxDescriptionBytes = 1u << 20;
inline constexpr char kDescriptionFileName[] = "DavedadOvadadize.xml";
inline constexpr char kDescriptionResourceName[] = "DAVEDADOVADADIZE";

// Parses the text and appends one record per "component" element, with the
// location given. True when the XML parser accepted the whole text; records
// completed before a rejected part stay appended.
bool ParseComponentDescription(const char* location, const char* text, size_t length,
                               std::vector<ComponentRecord>* out);

// Readers, one per locator kind; each takes the resolved path and appends
// what it read.
// Kinds 2 and 7: the resource of type and name "DAVEDADOVADADIZE" (language
// neutral, else the first) of a Windows program or library.
bool ReadModuleComponent(const char* path, std::vector<ComponentRecord>* out);
// Kinds 4 and 8: "Contents/Resources/DavedadOvadadize.xml" of a Mac bundle.
bool ReadBundleComponent(const char* path, std::vector<ComponentRecord>* out);
// Kind 6: "archive#folder" (or an archive alone): "DavedadOvadadize.xml" in
// that folder of the TQX archive.
bool ReadArchiveComponent(const char* path, std::vector<ComponentRecord>* out);
// Kind 9: the section "__TEXT"/"DAVEDADOVADADIZE" of a Mach-O or universal
// executable, trailing zero bytes dropped.
bool ReadExecutableComponent(const char* path, std::vector<ComponentRecord>* out);
// Kind 10: the first four bytes (little-endian) give an offset; the text runs
// from there to the first zero byte or the end of the file.
bool ReadOffsetTextComponent(const char* path, std::vector<ComponentRecord>* out);
