/*
 * Converts links to and from desktop-entry text and keeps that text in files. Save takes the
 * entry's name from the link path, formats the entry, writes it to a temporary file and copies
 * that over the link; Load reads a file of limited size whole and parses it. Escaping keeps raw
 * line ends out of the values, which lets the parser split the text at each '\n' before it looks
 * at anything else. The URL is derived from the target on each write and is ignored on reading.
 */
#include "Platform/ShellLink/ShellLink.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Platform/Config.h"

namespace Platform::ShellLink {
namespace {

constexpr size_t kMaxLinkFile = 64u << 10;
constexpr std::string_view kGroup = "[Desktop Entry]";

std::string EscapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a blank at the very start is escaped: two blanks and "a" become "\s a".
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole. A replaced control
        // character cannot be recovered by UnescapeValue.
        if (c < 0x20 || c == 0x7F)
          out += "\xEF\xBF\xBD";
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// On failure the output may hold the part decoded so far, so callers must not use it.
bool UnescapeValue(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    // A backslash that ends the text has nothing to pair with.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out->push_back('\\');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 's':
        out->push_back(' ');
        break;
      default:
        return false;
    }
  }
  return true;
}

// Cuts at the last separator of either kind and drops the extension in any case:
// "C:\Games\Play.LNK" gives "Play". Setting bit 0x20 turns 'L' (0x4C) into 'l' (0x6C).
std::string LinkName(std::string_view linkPath) {
  const size_t cut = linkPath.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? linkPath : linkPath.substr(cut + 1);
  if (name.size() >= 4) {
    const std::string_view ext = name.substr(name.size() - 4);
    if (ext.size() == 4 && ext[0] == '.' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'n' && (ext[3] | 0x20) == 'k')
      name.remove_suffix(4);
  }
  return std::string(name);
}

// The handle is closed even after a failed write, and a failure in any step fails the whole. A
// partly written file may then remain, which Save deletes.
bool WriteWhole(const std::string& path, std::string_view bytes) {
  Corvane::FileHandle* handle = nullptr;
  if (!Corvane::File::Open(path.c_str(), Corvane::kFileCreateAlways | Corvane::kFileWrite, &handle)) return false;
  const bool written =
      bytes.empty() || Corvane::File::WriteCount(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const bool flushed = written && Corvane::File::Flush(handle);
  const bool closed = Corvane::File::Close(handle);
  return written && flushed && closed;
}

}  // namespace

std::string FileUri(std::string_view hostPath) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes must be unsigned here, or those from 0x80 up could give a negative index into the
  // digits. A blank, 0x20, becomes "%20".
  for (unsigned char c : hostPath) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string FormatDesktopEntry(std::string_view name, const Link& link) {
  std::string out(kGroup);
  out += "\nVersion=1.0\nType=Link\n";
  out += "Name=" + EscapeValue(name) + "\n";
  // Leaving the line out loses nothing, as parsing without it gives an empty description.
  if (!link.description.empty()) out += "Comment=" + EscapeValue(link.description) + "\n";
  const std::optional<std::string> host = Paths::ToHostPath(link.target);
  // A target without a host path still gets the key, with an empty value.
  out += "URL=" + (host ? FileUri(*host) : std::string()) + "\n";
  out += "X-Corvane-Target=" + EscapeValue(link.target) + "\n";
  out += "X-Corvane-WorkingDirectory=" + EscapeValue(link.workingDirectory) + "\n";
  out += "X-Corvane-Arguments=" + EscapeValue(link.arguments) + "\n";
  return out;
}

// Works on local values and fills the outputs only once the whole entry is accepted, so a refusal
// leaves the caller's link and name as they were. When a key is repeated, the last one wins.
bool ParseDesktopEntry(std::string_view text, Link* link, std::string* name) {
  Link parsed;
  std::string parsedName;
  bool group = false, typeLink = false, haveName = false, haveTarget = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    // Without a final line end this goes one past the size, which ends the loop.
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    if (!group) {
      // Only blank lines and comments may come before the group line, and it must match exactly: a
      // trailing CR is enough to refuse the text.
      if (line != kGroup) return false;
      group = true;
      continue;
    }
    if (line[0] == '[') break;  // another group: ours has ended
    // The first '=' splits the line, so "X-Corvane-Arguments=-mode=2" keeps "-mode=2" as its
    // value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    std::string value;
    // Runs before the key is looked at, so a bad escape refuses the entry even under a key that is
    // otherwise ignored.
    if (!UnescapeValue(line.substr(equals + 1), &value)) return false;
    if (key == "Type") {
      typeLink = value == "Link";
    } else if (key == "Name") {
      parsedName = std::move(value);
      haveName = true;
    } else if (key == "Comment") {
      parsed.description = std::move(value);
    } else if (key == "X-Corvane-Target") {
      parsed.target = std::move(value);
      haveTarget = true;
    } else if (key == "X-Corvane-WorkingDirectory") {
      parsed.workingDirectory = std::move(value);
    } else if (key == "X-Corvane-Arguments") {
      parsed.arguments = std::move(value);
    }
  }
  // The keys must be present but their values may be empty: "X-Corvane-Target=" passes.
  if (!group || !typeLink || !haveName || !haveTarget) return false;
  *link = std::move(parsed);
  if (name) *name = std::move(parsedName);
  return true;
}

bool Save(std::string_view linkPath, const Link& link) {
  const std::string path(linkPath);
  const size_t cut = path.find_last_of("\\/");
  // The separator stays in the folder's path, so a link directly under "/" is checked against "/"
  // and not an empty path. A bare file name is refused.
  if (cut == std::string::npos || !Corvane::File::IsDirectory(path.substr(0, cut + 1).c_str())) return false;
  // A name of our own beside the link: the copy onto the link replaces it
  // in one rename, so a reader never sees half a link.
  static std::atomic<uint32_t> counter{0};
  char suffix[48];
  // The process id keeps processes apart and the counter keeps calls within one process apart.
  std::snprintf(suffix, sizeof(suffix), ".%d.%u.linktmp", static_cast<int>(getpid()), counter.fetch_add(1));
  const std::string temporary = path + suffix;
  bool ok = WriteWhole(temporary, FormatDesktopEntry(LinkName(linkPath), link));
  ok = ok && Corvane::File::Copy(temporary.c_str(), path.c_str(), true);
  // Runs whether or not the steps before it succeeded, so a failed save does not leave its
  // temporary file behind on purpose.
  Corvane::File::Delete(temporary.c_str());
  return ok;
}

bool Load(std::string_view linkPath, Link* link) {
  const std::string path(linkPath);
  Corvane::FileHandle* handle = nullptr;
  if (!Corvane::File::Open(path.c_str(), Corvane::kFileRead | Corvane::kFileShareRead | Corvane::kFileMustExist,
                           &handle))
    return false;
  Corvane::FileInfo info{};
  std::string bytes;
  // The sign is checked before the cast to unsigned, and the limit before the buffer is sized; it
  // also keeps the size within the 32-bit read count.
  bool ok = Corvane::File::GetInfoByHandle(handle, &info) && info.size >= 0 &&
            static_cast<uint64_t>(info.size) <= kMaxLinkFile;
  if (ok) {
    bytes.resize(static_cast<size_t>(info.size));
    ok = bytes.empty() || Corvane::File::ReadAtExact(handle, bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
  }
  Corvane::File::Close(handle);
  // An empty file gets this far and is refused by the parser, since it has no group line.
  return ok && ParseDesktopEntry(bytes, link, nullptr);
}

}  // namespace Platform::ShellLink
