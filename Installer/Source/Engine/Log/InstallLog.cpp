/*
 * Collects the log lines of an install run as escaped text and puts them, as one section, at the
 * top of an HTML page that keeps the sections of earlier runs. Open reads the old page into base_,
 * Write and AddStatus add to entry_, Save joins the header, the new section and the rest of the
 * old page, and Clear empties both buffers. Open must come before Save, because with an empty
 * base_ the page is built new and older sections are dropped. lock_ guards the buffers, so lines
 * may come from several threads.
 */
#include "Engine/InstallLog.h"

#include <cstdio>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"

namespace {

// The longest path a Windows file call takes, without its terminator.
constexpr size_t kMaxPathLength = 259;

std::string FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string BuiltInHeader() {
  const std::string title = XmlEscape(FileNamePart(InstallerProductData::Instance().Expand("{LogFileName}")));
  return "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
         "  <title>" +
         title +
         "</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
         "</head>\r\n<body>\r\n";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The length test must come first because the subtraction is unsigned: a 2-byte text with a 3-byte
// suffix would otherwise give a huge offset, and substr would throw.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An installer file, extracted from the data archives when they hold it;
// "" when it exists nowhere. A failed extraction only means the file must
// come from the installer's folder.
std::string LocateTemplate(std::string_view name) {
  InstallerStatus extraction;
  const std::string path = LocateInstallerFile(name, extraction, true);
  return Corvane::File::IsFile(path.c_str()) ? path : std::string();
}

// An empty part, such as an empty template file, is skipped and counts as success. Parts land one
// after another, so the call order in Save is the order on the page.
InstallerStatus WritePart(InstallerFile& file, std::string_view bytes) {
  if (bytes.empty()) return InstallerStatus::Success();
  return file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data());
}

}  // namespace

const char* InstallLog::TemplateName(Fragment fragment) {
  switch (fragment) {
    case kHeader:
      return "InstallLogTemplate/BaseHeader.html";
    case kEntryStartToTitle:
      return "InstallLogTemplate/EntryStartToTitle.html";
    case kEntryTitleToContent:
      return "InstallLogTemplate/EntryTitleToContent.html";
    case kEntryContentToEnd:
      return "InstallLogTemplate/EntryContentToEnd.html";
    case kFooter:
      return "InstallLogTemplate/BaseFooter.html";
    case kFragmentCount:
      break;
  }
  return "";
}

InstallLog& InstallLog::Instance() {
  // Never destroyed: read jobs may still append while the process ends.
  static InstallLog* log = new InstallLog;
  return *log;
}

InstallLog::InstallLog() = default;

// Gives "" when the log name or the location is missing, which Flush takes as "write no log".
// Location C:\Games\Velmora II and name Logs\Run become C:/Games/Velmora II/Logs/Run.html.
std::string InstallLog::GetFilePath() {
  InstallerProductData& product = InstallerProductData::Instance();
  if (!product.IsDefined("LogFileName")) return {};
  const std::string& location = InstallerState::Instance().GetInstallLocation();
  if (location.empty()) return {};
  const std::string path =
      ReplaceChar(EnsureTrailingChar(location, '\\') + product.Expand("{LogFileName}.html"), '\\', '/');
  if (path.size() > kMaxPathLength) {
    // A shortened path would name another file: no log at all.
    std::fprintf(stderr, "The install log path is too long and no install log is written: %s\n", path.c_str());
    return {};
  }
  return path;
}

// Takes either all the template files or none: they are read into a local array first, so one
// unreadable file cannot leave a page mixed from two sets. Open and Save call this with lock_
// held, so the locator runs under it.
void InstallLog::LoadTemplates() {
  std::string loaded[kFragmentCount];
  bool complete = true;
  for (int i = 0; i < kFragmentCount; ++i) {
    const char* name = TemplateName(static_cast<Fragment>(i));
    const std::string path = locator_ ? locator_(name) : LocateTemplate(name);
    std::vector<uint8_t> bytes;
    if (path.empty() || ReadDiskFile(path, bytes).IsError()) {
      complete = false;
      break;
    }
    loaded[i].assign(bytes.begin(), bytes.end());
  }
  if (complete) {
    for (int i = 0; i < kFragmentCount; ++i) fragments_[i] = std::move(loaded[i]);
    return;
  }
  fragments_[kHeader] = BuiltInHeader();
  fragments_[kEntryStartToTitle] = "<h2>";
  fragments_[kEntryTitleToContent] = "</h2>\r\n<pre>\r\n";
  fragments_[kEntryContentToEnd] = "</pre>\r\n";
  fragments_[kFooter] = "</body>\r\n</html>\r\n";
}

InstallerStatus InstallLog::Open(std::string_view path) {
  Corvane::ScopedLock hold(lock_);
  if (!templatesLoaded_) {
    templatesLoaded_ = true;
    LoadTemplates();
  }
  const std::string fresh = fragments_[kHeader] + fragments_[kFooter];
  size_t fragmentsLength = 0;
  for (const std::string& f : fragments_) fragmentsLength += f.size();

  InstallerFile file;
  uint32_t size = 0;
  // A page that is absent, too short or too large is no error; the log just starts a new one. A
  // page no longer than all fragments together cannot hold a section with a title or text.
  if (file.Open(path).IsError() || file.GetFileSize(size).IsError() || size <= fragmentsLength ||
      size >= kMaxPageSize) {
    base_ = fresh;
    return InstallerStatus::Success();
  }
  std::string page(size, '\0');
  InstallerStatus status = file.Read(size, page.data());
  file.Close(status);
  if (status.IsError()) return status;
  // Save cuts the header off by its length alone, so only a page framed by the current fragments
  // may be kept. The page is longer than all fragments together, so header and footer cannot
  // overlap in it.
  if (StartsWith(page, fragments_[kHeader]) && EndsWith(page, fragments_[kFooter]))
    base_ = std::move(page);
  else
    base_ = fresh;
  return status;
}

void InstallLog::Write(std::string_view text) {
  std::string line = XmlEscape(text);
  line += "\r\n";
  Corvane::ScopedLock hold(lock_);
  entry_ += line;
}

// Takes no lock itself, since Write does. Write also escapes the whole line, so the message must
// be plain text; one that is already escaped would be escaped twice.
void InstallLog::AddStatus(const InstallerStatus& status) {
  const std::string& message = status.GetMessage();
  if (message.empty()) return;
  if (status.GetSeverity() == InstallerStatus::kWarning)
    Write(LocalizedText("{Warning}: %s", message));
  else if (status.GetSeverity() == InstallerStatus::kError)
    Write(LocalizedText("{Error}: %s", message));
  else
    Write(message);
}

std::string InstallLog::FormatTitle() const {
  // A registered title is markup (patch planning's version spans) whose
  // texts its formatter escaped; the product name is plain text.
  return title_ ? title_() : XmlEscape(InstallerProductData::Instance().Expand("{ProductName}"));
}

InstallerStatus InstallLog::Save(std::string_view path) {
  Corvane::ScopedLock hold(lock_);
  if (!templatesLoaded_) {
    templatesLoaded_ = true;
    LoadTemplates();
  }
  const std::string& header = fragments_[kHeader];
  const std::string base = base_.empty() ? header + fragments_[kFooter] : base_;
  const std::string finalPath(path);
  // The page is written beside the old one and replaces it only when
  // complete, so a failed or interrupted save keeps every older run.
  const std::string temporary = finalPath + ".saving";
  if (Corvane::File::IsFile(temporary.c_str())) Corvane::File::Delete(temporary.c_str());

  InstallerFile file;
  InstallerStatus status = file.Create(temporary);
  if (status.IsError()) return status;
  status.Merge(WritePart(file, header));
  status.Merge(WritePart(file, fragments_[kEntryStartToTitle]));
  status.Merge(WritePart(file, FormatTitle()));
  status.Merge(WritePart(file, fragments_[kEntryTitleToContent]));
  status.Merge(WritePart(file, entry_));
  status.Merge(WritePart(file, fragments_[kEntryContentToEnd]));
  // Skips the old header and keeps the rest, footer included: with a header of 200 bytes and a
  // base of 1000, the last 800 bytes follow the new section.
  status.Merge(WritePart(file, std::string_view(base).substr(std::min(header.size(), base.size()))));
  file.Close(status);
  if (status.IsError()) {
    Corvane::File::Delete(temporary.c_str());
    return status;
  }
  const bool replaced = Corvane::File::IsFile(finalPath.c_str())
                            ? Corvane::File::Copy(temporary.c_str(), finalPath.c_str(), true)
                            : Corvane::File::Move(temporary.c_str(), finalPath.c_str());
  Corvane::File::Delete(temporary.c_str());
  if (!replaced)
    status.Merge(LocalizedError("{ErrorWriting%s} {ContactTechSupport} (InstallLog::Save)", ToNativePath(finalPath)));
  return status;
}

void InstallLog::Clear() {
  Corvane::ScopedLock hold(lock_);
  entry_.clear();
  base_.clear();
  // clear keeps the capacity, and base_ can hold a whole old page, so the memory is asked back.
  base_.shrink_to_fit();
}

bool InstallLog::HasEntries() const {
  Corvane::ScopedLock hold(lock_);
  return !entry_.empty();
}

std::string InstallLog::GetEntry() const {
  Corvane::ScopedLock hold(lock_);
  return entry_;
}

// Does not call Open, so the caller must have done that for older runs to stay on the page.
// Without a path the lines are kept for a later call; with one they are cleared even when Save
// fails.
InstallerStatus InstallLog::Flush() {
  if (!HasEntries()) return InstallerStatus::Success();
  const std::string path = GetFilePath();
  if (path.empty()) return InstallerStatus::Success();
  InstallerStatus status = Save(path);
  Clear();
  return status;
}

// Must be called before the first Open or Save: the fragments are loaded once, and the locator is
// not asked again.
void InstallLog::SetTemplateLocator(TemplateLocator locator) {
  Corvane::ScopedLock hold(lock_);
  locator_ = std::move(locator);
}

// Save calls the formatter once, while it holds lock_.
void InstallLog::RegisterTitleFormatter(TitleFormatter formatter) {
  Corvane::ScopedLock hold(lock_);
  title_ = std::move(formatter);
}
