// patchrunner: applies "routine.txt" in its own folder (renames over
// "vm2-patch.tqx" followed by a run of the updater, and deletes), reports each
// step on the console, waits for a key and exits with 0 whatever happened.
//
// Shares no code with the installer: only the C and C++ run-time and POSIX.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr size_t kMaxLine = 511;  // characters per routine line
constexpr size_t kMaxName = 259;  // characters per file name
constexpr const char* kRoutineFile = "routine.txt";
constexpr const char* kPatchArchive = "vm2-patch.tqx";
constexpr const char* kUpdater = "Corvane Updater.exe";

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Format(const char* prefix, const std::string& name, int error) {
  return std::string(prefix) + name + " [" + std::to_string(error) + "]\r\n";
}

// The folder of our own program file, with its trailing separator.
bool ProgramFolder(std::string& folder, int& error) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer - 1) {
    error = n < 0 ? errno : ENAMETOOLONG;
    return false;
  }
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return true;
}

// A name stays inside the program folder: relative, no ".." component, no
// drive prefix. Backslashes separate folders as they do in routine files
// written on Windows.
bool SafeName(std::string& name, int& error) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.size() > kMaxName) {
    error = ENAMETOOLONG;
    return false;
  }
  const bool drive = name.size() >= 2 && name[1] == ':';
  if (name.empty() || name.front() == '/' || drive) {
    error = EINVAL;
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) {
      error = EINVAL;
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Replaces the patch archive with the named file, durably: the file's data
// reaches the disk before the rename, and the rename before we go on.
bool MoveOverPatchArchive(const std::string& source, const std::string& target, const std::string& folder, int& error) {
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (S_ISREG(st.st_mode) && !SyncPath(source, O_RDONLY)) {
    error = errno;
    return false;
  }
  if (rename(source.c_str(), target.c_str()) != 0) {
    error = errno;
    return false;
  }
  SyncPath(folder.empty() ? std::string(".") : folder, O_RDONLY | O_DIRECTORY);
  return true;
}

// Starts the updater from the program folder, with that folder as its working
// directory and no arguments, and waits for it to end.
bool RunUpdater(const std::string& folder, int& error) {
  const std::string path = folder + kUpdater;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  char* argv[] = {const_cast<char*>(kUpdater), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = rc;
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void UpdateLine(const std::string& folder, const std::string& shownName) {
  Print("updating: " + shownName + "\r\n");
  std::string name = shownName;
  int error = 0;
  const bool safe = SafeName(name, error);
  const std::string source = folder + name;
  const std::string target = folder + kPatchArchive;
  if (safe && source.size() >= PATH_MAX) {
    error = ENAMETOOLONG;
  }
  if (!safe || source.size() >= PATH_MAX || !MoveOverPatchArchive(source, target, folder, error)) {
    Print(Format("couldn't rename ", shownName, error));
  }
  // A failed move still starts the updater: it repairs what it finds.
  if (!RunUpdater(folder, error)) Print(Format("couldn't update ", shownName, error));
}

void DeleteLine(const std::string& folder, const std::string& shownName) {
  Print("deleting: " + shownName + "\r\n");
  std::string name = shownName;
  int error = 0;
  if (!SafeName(name, error)) {
    Print(Format("couldn't delete ", shownName, error));
    return;
  }
  const std::string path = folder + name;
  if (path.size() >= PATH_MAX) {
    Print(Format("couldn't delete ", shownName, ENAMETOOLONG));
    return;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Print(Format("couldn't delete ", shownName, EISDIR));
    return;
  }
  if (unlink(path.c_str()) != 0) Print(Format("couldn't delete ", shownName, errno));
}

// Reads one line of at most kMaxLine characters ("\r\n" and "\n" both end a
// line). A longer line is consumed whole and reported as overlong.
enum class LineResult { Line, Overlong, End };

LineResult ReadLine(FILE* file, std::string& line) {
  line.clear();
  bool overlong = false;
  bool any = false;
  for (;;) {
    const int c = std::getc(file);
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxLine + 1) {
      line.push_back(static_cast<char>(c));
    } else {
      overlong = true;
    }
  }
  if (!any) return LineResult::End;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (overlong || line.size() > kMaxLine) return LineResult::Overlong;
  return LineResult::Line;
}

bool RunRoutine(const std::string& folder, int& error) {
  const std::string path = folder + kRoutineFile;
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    error = errno;
    return false;
  }
  std::string raw;
  for (;;) {
    const LineResult r = ReadLine(file, raw);
    if (r == LineResult::End) break;
    if (r == LineResult::Overlong) continue;
    // A line is a C text: it ends at its first NUL.
    const std::string_view line(raw.c_str());
    const size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos || semicolon < 8) continue;
    const std::string name(line.substr(7, semicolon - 7));
    if (line.find("update:") != std::string_view::npos) {
      UpdateLine(folder, name);
    } else if (line.find("delete:") != std::string_view::npos) {
      DeleteLine(folder, name);
    }
  }
  std::fclose(file);
  return true;
}

// Waits for one key without echo. Ends as well on end of input, a closed or
// missing standard input, so scripts are never blocked.
void WaitForKey() {
  unsigned char c;
  termios saved;
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace

int main() {
  std::string folder;
  int error = 0;
  if (!ProgramFolder(folder, error)) {
    Print("Can't resolve current dir [" + std::to_string(error) + "]\r\n");
  } else {
    Print("Current Dir: " + folder + "\r\n\r\n");
    if (!RunRoutine(folder, error)) {
      Print("Can't parse routine file [" + std::to_string(error) + "]\r\n");
    } else {
      Print("Patching was successful\r\n");
    }
  }
  WaitForKey();
  return 0;
}
