#pragma once
// User-visible texts: the format's "{Name}" references are expanded through
// the localization table first, so a translator's value may reorder the
// arguments, and then filled in by the checked formatter (StringPrintf.h).
// The arguments themselves are never expanded.
//
//   return LocalizedError("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", path);

#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"
#include "Engine/StringPrintf.h"
#include "Engine/SymbolTable.h"

template <class... Args>
std::string LocalizedText(std::string_view format, const Args&... args) {
  return StringPrintf(InstallerLocalization::Instance().Expand(format), args...);
}

// Status records holding a localized text.
template <class... Args>
InstallerStatus LocalizedMessage(std::string_view format, const Args&... args) {
  return InstallerStatus::Message(LocalizedText(format, args...));
}
template <class... Args>
InstallerStatus LocalizedWarning(std::string_view format, const Args&... args) {
  return InstallerStatus::Warning(LocalizedText(format, args...));
}
template <class... Args>
InstallerStatus LocalizedError(std::string_view format, const Args&... args) {
  return InstallerStatus::Error(LocalizedText(format, args...));
}
template <class... Args>
InstallerStatus LocalizedCancel(std::string_view format, const Args&... args) {
  return InstallerStatus::Cancel(LocalizedText(format, args...));
}

// "--" for 0 with dashForZero; else "{%.1fMB}" below 10^9 bytes, "{%.1fGB}"
// from there, localized (decimal units).
std::string FormatByteSize(uint64_t bytes, bool dashForZero);
