#pragma once
// Shell links. A link keeps the Windows name and place the system gives it
// ("...\Velmora II.lnk"), so staging, conflicts and the uninstall data treat
// it like any file; its content is a freedesktop desktop entry of type Link:
//
//   [Desktop Entry]
//   Version=1.0
//   Type=Link
//   Name=Velmora II
//   Comment=Play Velmora II
//   URL=file:///home/me/.local/share/Corvane/drive_c/Games/Velmora/Velmora.exe
//   X-Corvane-Target=C:\\Games\\Velmora\\Velmora.exe
//   X-Corvane-WorkingDirectory=C:\\Games\\Velmora
//   X-Corvane-Arguments=-windowed
//
// Name is the link file's name without ".lnk"; URL is the file URI of the
// target's host path (drive map only, a target on no mapped drive has
// none); the X-Corvane keys hold the fields as given. Links are written
// where the caller says and nowhere else: nothing reaches the user's own
// menus or desktop.

#include <string>
#include <string_view>

namespace Platform::ShellLink {

struct Link {
  std::string target;
  std::string description;
  std::string workingDirectory;
  std::string arguments;

  bool operator==(const Link&) const = default;
};

// Writes the link file through a temporary file beside it and a rename, so
// an old link stays whole until the new one replaces it. False when the
// folder is missing or a step fails.
bool Save(std::string_view linkPath, const Link& link);
// Reads a link file written by Save (at most 64 KiB); false for anything
// else.
bool Load(std::string_view linkPath, Link* link);

// The entry's text for a link named `name`, and back. Values are escaped as
// desktop entries escape them (\\, \n, \t, \r, \s for a leading blank);
// other control characters, which an entry cannot hold, become U+FFFD.
std::string FormatDesktopEntry(std::string_view name, const Link& link);
bool ParseDesktopEntry(std::string_view text, Link* link, std::string* name);

// "file://" and the path with every byte but unreserved ones and "/"
// percent-encoded.
std::string FileUri(std::string_view hostPath);

}  // namespace Platform::ShellLink
