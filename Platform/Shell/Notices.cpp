/*
 * Turns change notices into lines of a log file and reads them back; the file is the only state.
 */
#include "Platform/Shell/Notices.h"

#include <cstdio>

#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Shell {

std::string NoticeLogPath() { return Config::MachineStateRoot() + "/shell-notices.log"; }

void NotifyChange(uint32_t event, uint32_t flags) {
  // The longest line, "assocchanged 0x08000000 4294967295" with its line end, takes 35 characters.
  char line[64];
  if (event == kNoticeAssociationsChanged)
    std::snprintf(line, sizeof(line), "assocchanged 0x%08x %u\n", event, flags);
  else
    std::snprintf(line, sizeof(line), "notice 0x%08x %u\n", event, flags);
  if (!StateFiles::EnsureFolder(Config::MachineStateRoot())) return;
  StateFiles::ExclusiveLock lock(NoticeLogPath());
  StateFiles::Append(NoticeLogPath(), line);
}

std::vector<std::string> RecordedNotices() {
  std::string text;
  std::vector<std::string> lines;
  // A failed read gives the same empty list as a log without notices.
  if (StateFiles::ReadWhole(NoticeLogPath(), &text, 16u << 20) != StateFiles::ReadResult::Ok) return lines;
  size_t start = 0;
  // Only text closed by a line end counts: "a\nb" gives just "a".
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace Platform::Shell
