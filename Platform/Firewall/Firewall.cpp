#include "Platform/Firewall/Firewall.h"

#include <atomic>

#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Firewall {
namespace {

constexpr std::string_view kHeader = "corvane-firewall 1";
constexpr size_t kMaxStore = 16u << 20;

std::atomic<int> g_unreachable{0};

char Fold(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  return c == '/' ? '\\' : c;
}

bool SameProgram(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool AcceptableText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxText && text.find('\0') == std::string_view::npos;
}

enum class Load { Ok, Failed };

Load ReadStore(std::vector<AuthorizedApplication>* applications) {
  std::string text;
  switch (StateFiles::ReadWhole(StorePath(), &text, kMaxStore)) {
    case StateFiles::ReadResult::Missing:
      applications->clear();
      return Load::Ok;
    case StateFiles::ReadResult::Ok:
      return ParseStore(text, applications) ? Load::Ok : Load::Failed;
    default:
      return Load::Failed;
  }
}

}  // namespace

std::string StorePath() { return Config::MachineStateRoot() + "/firewall.txt"; }

std::string FormatStore(const std::vector<AuthorizedApplication>& applications) {
  std::string out(kHeader);
  out += "\n";
  for (const AuthorizedApplication& a : applications)
    out += "app " + StateFiles::Quote(a.imagePath) + " " + StateFiles::Quote(a.name) + " " +
           (a.enabled ? "enabled" : "disabled") + "\n";
  out += "end\n";
  return out;
}

bool ParseStore(std::string_view text, std::vector<AuthorizedApplication>* applications) {
  std::vector<AuthorizedApplication> list;
  size_t pos = 0;
  bool header = false, ended = false;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos || ended) return false;
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!header) {
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    StateFiles::LineTokens tokens(line);
    std::string_view word;
    if (!tokens.Word(&word)) return false;
    if (word == "end") {
      if (!tokens.AtEnd()) return false;
      ended = true;
      continue;
    }
    AuthorizedApplication a;
    std::string_view flag;
    if (word != "app" || !tokens.Quoted(&a.imagePath) || !tokens.Quoted(&a.name) || !tokens.Word(&flag) ||
        !tokens.AtEnd() || (flag != "enabled" && flag != "disabled"))
      return false;
    if (!AcceptableText(a.imagePath) || !AcceptableText(a.name)) return false;
    for (const AuthorizedApplication& known : list)
      if (SameProgram(known.imagePath, a.imagePath)) return false;
    a.enabled = flag == "enabled";
    list.push_back(std::move(a));
  }
  if (!ended) return false;
  *applications = std::move(list);
  return true;
}

bool IsReachable() { return g_unreachable.load() == 0; }

int32_t AddApplication(const AuthorizedApplication& application) {
  if (!IsReachable()) return kErrorFail;
  if (!AcceptableText(application.imagePath) || !AcceptableText(application.name)) return kErrorInvalidArgument;
  if (!StateFiles::EnsureFolder(Config::MachineStateRoot())) return kErrorWriteFault;
  StateFiles::ExclusiveLock lock(StorePath());
  if (!lock.Held()) return kErrorWriteFault;
  std::vector<AuthorizedApplication> list;
  if (ReadStore(&list) != Load::Ok) return kErrorFail;
  bool replaced = false;
  for (AuthorizedApplication& known : list) {
    if (!SameProgram(known.imagePath, application.imagePath)) continue;
    known.name = application.name;
    known.enabled = application.enabled;
    replaced = true;
  }
  if (!replaced) list.push_back(application);
  return StateFiles::ReplaceWhole(StorePath(), FormatStore(list)) ? kOk : kErrorWriteFault;
}

int32_t RemoveApplication(std::string_view imagePath) {
  if (!IsReachable()) return kErrorFail;
  if (!AcceptableText(imagePath)) return kErrorInvalidArgument;
  StateFiles::ExclusiveLock lock(StorePath());
  if (!lock.Held()) return kErrorWriteFault;
  std::vector<AuthorizedApplication> list;
  if (ReadStore(&list) != Load::Ok) return kErrorFail;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!SameProgram(it->imagePath, imagePath)) continue;
    list.erase(it);
    return StateFiles::ReplaceWhole(StorePath(), FormatStore(list)) ? kOk : kErrorWriteFault;
  }
  return kErrorNotFound;
}

bool ListApplications(std::vector<AuthorizedApplication>* applications) { return ReadStore(applications) == Load::Ok; }

std::optional<AuthorizedApplication> FindApplication(std::string_view imagePath) {
  std::vector<AuthorizedApplication> list;
  if (!ListApplications(&list)) return std::nullopt;
  for (AuthorizedApplication& a : list)
    if (SameProgram(a.imagePath, imagePath)) return std::move(a);
  return std::nullopt;
}

ScopedUnreachable::ScopedUnreachable() { g_unreachable.fetch_add(1); }
ScopedUnreachable::~ScopedUnreachable() { g_unreachable.fetch_sub(1); }

}  // namespace Platform::Firewall
