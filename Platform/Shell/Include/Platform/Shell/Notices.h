#pragma once
// The shell's change notices (SHChangeNotify). Nothing outside the program
// listens: each notice is appended to "shell-notices.log" under the
// machine-state root, one line per notice ("assocchanged 0x08000000 0").

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Shell {

constexpr uint32_t kNoticeAssociationsChanged = 0x08000000;  // SHCNE_ASSOCCHANGED

// Records the notice; the items are not kept (the system sends none).
void NotifyChange(uint32_t event, uint32_t flags);
// The notices recorded on this machine, one text per line without its end.
std::vector<std::string> RecordedNotices();
std::string NoticeLogPath();

}  // namespace Platform::Shell
