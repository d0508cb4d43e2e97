// patchrunner: applies "routine.txt" in its own folder (renames over
// "vm2-patch.tqx" followed by a run of the updater, and deletes), reports each
// step on the console, waits for a key and exits with 0 whatever happened.
// Every name is resolved below the program folder; docs/patchrunner.md has
// the routine file's lines and the error numbers.
//
// Shares no code with the installer: only the C and C++ run-time and POSIX.

#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~Fd() { Reset(-1); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens a name below the program folder. Symbolic links are followed only
// while they stay below it, so a link planted in the folder cannot carry a
// line to files outside (EXDEV). Kernels without openat2 get a walk that
// follows no link at all.
// PATCHRUNNER_PLAIN_WALK in the environment takes the walk always (tests).
int OpenBeneath(int folder, const std::string& name, int flags) {
  static const bool plainWalk = std::getenv("PATCHRUNNER_PLAIN_WALK") != nullptr;
  if (!plainWalk) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  }

  Fd dir(dup(folder));
  if (!dir.Valid()) return -1;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      Fd last(openat(dir.Get(), part.empty() ? "." : part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
      // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
      struct stat st;
      if (last.Valid() && fstat(last.Get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
      }
      return last.Release();
    }
    if (!part.empty()) {
      Fd next(openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid()) return -1;
      dir = std::move(next);
    }
    start = slash + 1;
  }
}

// The folder that holds a name's last component, opened below the program
// folder, and that component ("" when the name ends with a separator).
bool OpenParent(int folder, const std::string& name, Fd& parent, std::string& last, int& error) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    parent.Reset(dup(folder));
    last = name;
  } else {
    parent.Reset(OpenBeneath(folder, name.substr(0, slash), O_PATH | O_DIRECTORY));
    last = name.substr(slash + 1);
  }
  if (!parent.Valid()) {
    error = errno;
    return false;
  }
  return true;
}

void SyncFolder(int folder) {
  Fd fd(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) fsync(fd.Get());
}

// Replaces the patch archive with the named file, durably: the file's data
// reaches the disk before the rename, and the rename before we go on.
bool MoveOverPatchArchive(int folder, const std::string& name, int& error) {
  Fd parent;
  std::string last;
  if (!OpenParent(folder, name, parent, last, error)) return false;
  // The source itself may be a link; it must lead to something below the
  // folder, or the updater would read the patch archive from outside.
  Fd source(OpenBeneath(folder, name, O_PATH));
  struct stat st;
  if (!source.Valid() || fstat(source.Get(), &st) != 0) {
    error = errno;
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    Fd data(OpenBeneath(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!data.Valid() || fsync(data.Get()) != 0) {
      error = errno;
      return false;
    }
  }
  if (renameat(parent.Get(), last.empty() ? "." : last.c_str(), folder, kPatchArchive) != 0) {
    error = errno;
    return false;
  }
  SyncFolder(folder);
  if (last != name) SyncFolder(parent.Get());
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

void UpdateLine(const std::string& folder, int folderFd, const std::string& shownName) {
  Print("updating: " + shownName + "\r\n");
  std::string name = shownName;
  int error = 0;
  const bool safe = SafeName(name, error);
  if (safe && folder.size() + name.size() >= PATH_MAX) {
    error = ENAMETOOLONG;
  }
  if (!safe || folder.size() + name.size() >= PATH_MAX || !MoveOverPatchArchive(folderFd, name, error)) {
    Print(Format("couldn't rename ", shownName, error));
  }
  // A failed move still starts the updater: it repairs what it finds.
  if (!RunUpdater(folder, error)) Print(Format("couldn't update ", shownName, error));
}

void DeleteLine(const std::string& folder, int folderFd, const std::string& shownName) {
  Print("deleting: " + shownName + "\r\n");
  std::string name = shownName;
  int error = 0;
  if (!SafeName(name, error)) {
    Print(Format("couldn't delete ", shownName, error));
    return;
  }
  if (folder.size() + name.size() >= PATH_MAX) {
    Print(Format("couldn't delete ", shownName, ENAMETOOLONG));
    return;
  }
  Fd parent;
  std::string last;
  if (!OpenParent(folderFd, name, parent, last, error)) {
    Print(Format("couldn't delete ", shownName, error));
    return;
  }
  // A link as the last component is removed itself, never what it names.
  struct stat st;
  const char* entry = last.empty() ? "." : last.c_str();
  if (fstatat(parent.Get(), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    Print(Format("couldn't delete ", shownName, EISDIR));
    return;
  }
  if (unlinkat(parent.Get(), entry, 0) != 0) Print(Format("couldn't delete ", shownName, errno));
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

// The routine file, only when it is a regular file below the folder: a
// folder, a pipe or a device would read as empty, block or never end.
FILE* OpenRoutineFile(int folder, int& error) {
  Fd probe(OpenBeneath(folder, kRoutineFile, O_PATH));
  struct stat st;
  if (!probe.Valid() || fstat(probe.Get(), &st) != 0) {
    error = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  Fd fd(OpenBeneath(folder, kRoutineFile, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat opened;
  if (!fd.Valid() || fstat(fd.Get(), &opened) != 0) {
    error = errno;
    return nullptr;
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    error = EINVAL;  // replaced between the two looks
    return nullptr;
  }
  FILE* file = fdopen(fd.Get(), "r");
  if (!file) {
    error = errno;
    return nullptr;
  }
  fd.Release();
  return file;
}

bool RunRoutine(const std::string& folder, int& error) {
  Fd folderFd(open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.Valid()) {
    error = errno;
    return false;
  }
  FILE* file = OpenRoutineFile(folderFd.Get(), error);
  if (!file) return false;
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
      UpdateLine(folder, folderFd.Get(), name);
    } else if (line.find("delete:") != std::string_view::npos) {
      DeleteLine(folder, folderFd.Get(), name);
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
