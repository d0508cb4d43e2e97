/*
 * Keeps the firewall's switch, its UPnP service flag, authorized programs and open ports in one
 * text file. Changes go through Update, which locks the store, parses it, applies a small lambda
 * and writes the whole text back; queries parse the file afresh, so no state is cached in memory.
 * ParseState accepts just the line order that FormatState writes, so the two have to be changed
 * together. A process-wide counter lets ScopedUnreachable make the calls that check IsReachable
 * fail.
 */
#include "Platform/Firewall/Firewall.h"

#include <atomic>

#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Firewall {
namespace {

constexpr std::string_view kHeader = "corvane-firewall 1";
constexpr size_t kMaxStore = 16u << 20;

// A counter rather than a flag, so that overlapping ScopedUnreachable objects work: after 0, 1, 2
// the first one to go leaves 1, still unreachable.
std::atomic<int> g_unreachable{0};

// Folds ASCII letters and slashes only; other bytes have to match exactly.
char Fold(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  return c == '/' ? '\\' : c;
}

// "c:/games/a.exe" and "C:\GAMES\A.EXE" are the same program. Nothing is resolved, so a short name
// or a ".." makes a different one.
bool SameProgram(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Applied both when a program is added and when the store is parsed, so an entry that was let in
// can be read back.
bool AcceptableText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxText && text.find('\0') == std::string_view::npos;
}

bool AcceptablePort(int32_t port, int32_t protocol) {
  return port >= 1 && port <= 65535 && (protocol == kProtocolTcp || protocol == kProtocolUdp);
}

enum class Load { Ok, Failed };

// A missing file is a valid store in its default state. Text that does not parse and any other
// read result are failures, which keeps Update from overwriting a store it could not understand.
Load ReadStore(FirewallState* state) {
  std::string text;
  switch (StateFiles::ReadWhole(StorePath(), &text, kMaxStore)) {
    case StateFiles::ReadResult::Missing:
      *state = FirewallState();
      return Load::Ok;
    case StateFiles::ReadResult::Ok:
      return ParseState(text, state) ? Load::Ok : Load::Failed;
    default:
      return Load::Failed;
  }
}

// One read-change-save cycle under the store's lock. change answers kOk to
// save, anything else to leave the store as it is.
template <typename Change>
int32_t Update(Change change) {
  if (!IsReachable()) return kErrorFail;
  if (!StateFiles::EnsureFolder(Config::MachineStateRoot())) return kErrorWriteFault;
  // Held from the read to the replacement; otherwise two updates could start from the same text
  // and the later save would lose the earlier change.
  StateFiles::ExclusiveLock lock(StorePath());
  if (!lock.Held()) return kErrorWriteFault;
  FirewallState state;
  if (ReadStore(&state) != Load::Ok) return kErrorFail;
  const int32_t result = change(state);
  // Removing an unknown entry ends here with kErrorNotFound, and the file is not rewritten.
  if (result != kOk) return result;
  return StateFiles::ReplaceWhole(StorePath(), FormatState(state)) ? kOk : kErrorWriteFault;
}

}  // namespace

std::string StorePath() { return Config::MachineStateRoot() + "/firewall.txt"; }

// The switch and the service get a line only when the firewall is off or UPnP is enabled. With
// neither, and no entries, the text is just the header and "end".
std::string FormatState(const FirewallState& state) {
  std::string out(kHeader);
  out += "\n";
  if (!state.firewallEnabled) out += "firewall off\n";
  if (state.upnpServiceEnabled) out += "service upnp enabled\n";
  for (const AuthorizedApplication& a : state.applications)
    out += "app " + StateFiles::Quote(a.imagePath) + " " + StateFiles::Quote(a.name) + " " +
           (a.enabled ? "enabled" : "disabled") + "\n";
  for (const OpenPort& p : state.ports)
    out += "port " + std::to_string(p.port) + " " + (p.protocol == kProtocolTcp ? "tcp" : "udp") + " " +
           StateFiles::Quote(p.name) + " " + (p.enabled ? "enabled" : "disabled") + "\n";
  out += "end\n";
  return out;
}

// Works on a local copy and moves it to *state at the very end, so refused text leaves the
// caller's state unchanged.
bool ParseState(std::string_view text, FirewallState* state) {
  FirewallState parsed;
  size_t pos = 0;
  bool header = false, ended = false;
  // Lines come in the order Format writes them: the switch, the service,
  // programs, ports; each switch line at most once.
  int phase = 0;
  // Phases are 1 firewall, 2 service, 3 app and 4 port. They may be skipped but not revisited: a
  // port line followed by an app line asks for 3 after 4 and is refused, as is a second firewall
  // line.
  auto enter = [&phase](int next, bool repeatable) {
    if (next < phase || (next == phase && !repeatable)) return false;
    phase = next;
    return true;
  };
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // Refuses a last line without its line end, and anything after "end", even an empty line.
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
    if (word == "firewall") {
      std::string_view value;
      if (!enter(1, false) || !tokens.Word(&value) || value != "off" || !tokens.AtEnd()) return false;
      parsed.firewallEnabled = false;
      continue;
    }
    if (word == "service") {
      std::string_view name, value;
      if (!enter(2, false) || !tokens.Word(&name) || name != "upnp" || !tokens.Word(&value) || value != "enabled" ||
          !tokens.AtEnd())
        return false;
      parsed.upnpServiceEnabled = true;
      continue;
    }
    // "port " takes five characters, so the text from offset 5 to the next space is the number as
    // written. Comparing it with the number printed again refuses other spellings: "080" parses as
    // 80 but is not "80".
    if (word == "port") {
      OpenPort p;
      uint32_t number = 0;
      std::string_view protocol, flag;
      // The conditions run left to right and each token read consumes its part of the line, so
      // their order is the line's grammar.
      if (!enter(4, true) || !tokens.Number(&number) || !tokens.Word(&protocol) || !tokens.Quoted(&p.name) ||
          !tokens.Word(&flag) || !tokens.AtEnd() || (flag != "enabled" && flag != "disabled"))
        return false;
      if (protocol != "tcp" && protocol != "udp") return false;
      // Checked before the cast, since a large uint32_t would not fit int32_t; AcceptablePort
      // below then refuses 0.
      if (number > 65535) return false;
      p.port = static_cast<int32_t>(number);
      p.protocol = protocol == "tcp" ? kProtocolTcp : kProtocolUdp;
      p.enabled = flag == "enabled";
      // Format writes decimal only, and the name may be empty (a port
      // added without one).
      if (!AcceptablePort(p.port, p.protocol) || p.name.size() > kMaxText || p.name.find('\0') != std::string::npos ||
          std::to_string(number) != std::string(line.substr(5, line.find(' ', 5) - 5)))
        return false;
      // Number and protocol together form the key, so 53 tcp and 53 udp may both be present, but
      // not 53 tcp twice.
      for (const OpenPort& known : parsed.ports)
        if (known.port == p.port && known.protocol == p.protocol) return false;
      parsed.ports.push_back(std::move(p));
      continue;
    }
    // Whatever word is left must be "app"; an unknown one refuses the whole text.
    AuthorizedApplication a;
    std::string_view flag;
    if (word != "app" || !enter(3, true) || !tokens.Quoted(&a.imagePath) || !tokens.Quoted(&a.name) ||
        !tokens.Word(&flag) || !tokens.AtEnd() || (flag != "enabled" && flag != "disabled"))
      return false;
    if (!AcceptableText(a.imagePath) || !AcceptableText(a.name)) return false;
    // Compares folded paths as AddApplication does, so two spellings of one program cannot both be
    // in a store.
    for (const AuthorizedApplication& known : parsed.applications)
      if (SameProgram(known.imagePath, a.imagePath)) return false;
    a.enabled = flag == "enabled";
    parsed.applications.push_back(std::move(a));
  }
  // Catches empty text and a store cut off after a complete line.
  if (!ended) return false;
  *state = std::move(parsed);
  return true;
}

std::string FormatStore(const std::vector<AuthorizedApplication>& applications) {
  FirewallState state;
  state.applications = applications;
  return FormatState(state);
}

// Settings and ports must still be well formed, but they are dropped: only the programs come back.
bool ParseStore(std::string_view text, std::vector<AuthorizedApplication>* applications) {
  FirewallState state;
  if (!ParseState(text, &state)) return false;
  *applications = std::move(state.applications);
  return true;
}

bool IsReachable() { return g_unreachable.load() == 0; }

int32_t AddApplication(const AuthorizedApplication& application) {
  // Tested before the arguments, so an unreachable firewall answers kErrorFail even for a bad
  // path; Update alone would test it too late for that.
  if (!IsReachable()) return kErrorFail;
  if (!AcceptableText(application.imagePath) || !AcceptableText(application.name)) return kErrorInvalidArgument;
  return Update([&](FirewallState& state) {
    for (AuthorizedApplication& known : state.applications) {
      // A known program gets the new name and flag but keeps its place and the path spelling it
      // was first stored with.
      if (!SameProgram(known.imagePath, application.imagePath)) continue;
      known.name = application.name;
      known.enabled = application.enabled;
      return kOk;
    }
    state.applications.push_back(application);
    return kOk;
  });
}

int32_t RemoveApplication(std::string_view imagePath) {
  if (!IsReachable()) return kErrorFail;
  if (!AcceptableText(imagePath)) return kErrorInvalidArgument;
  return Update([&](FirewallState& state) {
    for (auto it = state.applications.begin(); it != state.applications.end(); ++it) {
      if (!SameProgram(it->imagePath, imagePath)) continue;
      // Erasing invalidates the iterator, so the lambda has to return at once; one match is enough
      // as paths are unique.
      state.applications.erase(it);
      return kOk;
    }
    return kErrorNotFound;
  });
}

// Does not look at IsReachable, so the list and find calls built on it still answer while a
// ScopedUnreachable exists.
bool ReadState(FirewallState* state) { return ReadStore(state) == Load::Ok; }

bool ListApplications(std::vector<AuthorizedApplication>* applications) {
  FirewallState state;
  if (!ReadState(&state)) return false;
  *applications = std::move(state.applications);
  return true;
}

// No value means either that the program is not listed or that the store could not be read;
// ListApplications tells the two apart.
std::optional<AuthorizedApplication> FindApplication(std::string_view imagePath) {
  std::vector<AuthorizedApplication> list;
  if (!ListApplications(&list)) return std::nullopt;
  for (AuthorizedApplication& a : list)
    if (SameProgram(a.imagePath, imagePath)) return std::move(a);
  return std::nullopt;
}

int32_t GetFirewallEnabled(bool* enabled) {
  if (!IsReachable()) return kErrorFail;
  FirewallState state;
  // An unreadable store is kErrorDamaged here, whereas the changing calls report it as kErrorFail
  // through Update. *enabled is written only on success.
  if (!ReadState(&state)) return kErrorDamaged;
  *enabled = state.firewallEnabled;
  return kOk;
}

int32_t SetFirewallEnabled(bool enabled) {
  return Update([&](FirewallState& state) {
    state.firewallEnabled = enabled;
    return kOk;
  });
}

int32_t AddOpenPort(const OpenPort& port) {
  if (!IsReachable()) return kErrorFail;
  // Unlike a program's name, a port's name may be empty; ParseState allows the same.
  if (!AcceptablePort(port.port, port.protocol) || port.name.size() > kMaxText ||
      port.name.find('\0') != std::string::npos)
    return kErrorInvalidArgument;
  return Update([&](FirewallState& state) {
    for (OpenPort& known : state.ports) {
      // Adding 80 tcp again renames or switches the existing entry, while 80 udp becomes a new
      // one.
      if (known.port != port.port || known.protocol != port.protocol) continue;
      known.name = port.name;
      known.enabled = port.enabled;
      return kOk;
    }
    state.ports.push_back(port);
    return kOk;
  });
}

int32_t RemoveOpenPort(int32_t port, int32_t protocol) {
  if (!IsReachable()) return kErrorFail;
  if (!AcceptablePort(port, protocol)) return kErrorInvalidArgument;
  return Update([&](FirewallState& state) {
    for (auto it = state.ports.begin(); it != state.ports.end(); ++it) {
      if (it->port != port || it->protocol != protocol) continue;
      state.ports.erase(it);
      return kOk;
    }
    return kErrorNotFound;
  });
}

std::optional<OpenPort> FindOpenPort(int32_t port, int32_t protocol) {
  FirewallState state;
  if (!ReadState(&state)) return std::nullopt;
  // The element belongs to the local state, so it can be moved out instead of copied.
  for (OpenPort& p : state.ports)
    if (p.port == port && p.protocol == protocol) return std::move(p);
  return std::nullopt;
}

bool ListOpenPorts(std::vector<OpenPort>* ports) {
  FirewallState state;
  if (!ReadState(&state)) return false;
  *ports = std::move(state.ports);
  return true;
}

int32_t GetServiceEnabled(int32_t service, bool* enabled) {
  if (!IsReachable()) return kErrorFail;
  // UPnP is the only service kept in the store; any other number is refused before the file is
  // read.
  if (service != kServiceUpnp) return kErrorInvalidArgument;
  FirewallState state;
  if (!ReadState(&state)) return kErrorDamaged;
  *enabled = state.upnpServiceEnabled;
  return kOk;
}

int32_t SetServiceEnabled(int32_t service, bool enabled) {
  if (!IsReachable()) return kErrorFail;
  if (service != kServiceUpnp) return kErrorInvalidArgument;
  return Update([&](FirewallState& state) {
    state.upnpServiceEnabled = enabled;
    return kOk;
  });
}

// The destructor takes back exactly this one step, so the effect lasts as long as the object.
ScopedUnreachable::ScopedUnreachable() { g_unreachable.fetch_add(1); }
ScopedUnreachable::~ScopedUnreachable() { g_unreachable.fetch_sub(1); }

}  // namespace Platform::Firewall
