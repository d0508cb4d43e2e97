#pragma once
// The HTML install log in the install folder: one section per install run,
// newest first, with the run's messages, warnings and errors and the files
// and folders it installed or deleted. The page is built from five template
// fragments ("InstallLogTemplate/*.html" installer files), or built-in ones
// when any of them is missing.
//
//   InstallLog& log = InstallLog::Instance();
//   log.Open(log.GetFilePath());   // when an install starts
//   log.Write("Installed C:\\Games\\a.dat");
//   log.AddStatus(status);
//   log.Flush();                   // at the install thread's end
//
// Every line is XML-escaped. Lines may come from any thread. A page that
// reached 256 KiB, or that other templates wrote, is started afresh; a save
// replaces the old page only once the new one is complete.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerStatus.h"

class InstallLog {
 public:
  // A page of this size or more is not kept.
  static constexpr uint32_t kMaxPageSize = 0x40000;

  enum Fragment { kHeader, kEntryStartToTitle, kEntryTitleToContent, kEntryContentToEnd, kFooter, kFragmentCount };
  // "InstallLogTemplate/BaseHeader.html", ...
  static const char* TemplateName(Fragment fragment);

  // The disk path of an installer file, "" when it cannot be found.
  using TemplateLocator = std::function<std::string(std::string_view name)>;
  // The run's title (the product name with the versions of a patch).
  using TitleFormatter = std::function<std::string()>;

  static InstallLog& Instance();

  InstallLog();
  InstallLog(const InstallLog&) = delete;
  InstallLog& operator=(const InstallLog&) = delete;

  // "" when the product data does not define LogFileName, when no install
  // location is known, or when the path would not fit a Windows path (a
  // line on standard error says so). Otherwise the installer state's install
  // location, "\", and "{LogFileName}.html" expanded, with "/" separators.
  static std::string GetFilePath();

  // Loads the templates on the first call, then takes the existing page as
  // the base when it is one of ours and below kMaxPageSize.
  InstallerStatus Open(std::string_view path);
  // Appends the escaped text and a line end to the run's entry.
  void Write(std::string_view text);
  // A WARNING as "{Warning}: message", an ERROR as "{Error}: message", any
  // other record as its message; nothing for an empty message.
  void AddStatus(const InstallerStatus& status);
  // Writes the page (header, this run, the older runs, footer) next to the
  // path and moves it over the old page once complete.
  InstallerStatus Save(std::string_view path);
  // Empties the entry and the base.
  void Clear();
  bool HasEntries() const;
  std::string GetEntry() const;
  // When there are entries and a path: Save, then Clear.
  InstallerStatus Flush();

  // Seams: where templates are found (the installer file lookup by
  // default), and the run title ("{ProductName}" of the product data, escaped,
  // unless patch planning registers its own: markup written as it is, whose
  // texts the formatter escapes). Null restores the default.
  void SetTemplateLocator(TemplateLocator locator);
  void RegisterTitleFormatter(TitleFormatter formatter);

 private:
  void LoadTemplates();
  std::string FormatTitle() const;

  mutable Corvane::Mutex lock_;
  std::string entry_;
  bool templatesLoaded_ = false;
  std::string fragments_[kFragmentCount];
  std::string base_;
  TemplateLocator locator_;
  TitleFormatter title_;
};
