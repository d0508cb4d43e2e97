/*
 * Checks how command lines are quoted, how real child programs are started and reaped, and whether
 * a program file is seen as in use. Launch returns as soon as the child is started; its end is
 * noticed by a watcher thread that looks about four times a second and runs the callbacks. The
 * tests therefore count callbacks in static atomics and wait for them with WaitUntil instead of
 * checking at once. The in-use test forks its own child, since it needs the process id to stop it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Process.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

namespace {

// Polls every 10 ms on the steady clock, so changes to the wall clock don't matter. The last check
// after the deadline catches a condition that came true during the final sleep.
bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A script that writes its arguments after the first, each ended by NUL,
// into the file named by the first.
const char kRecorder[] =
    "#!/usr/bin/python3\n"
    "import sys\n"
    "with open(sys.argv[1], 'wb') as f:\n"
    "    for a in sys.argv[2:]:\n"
    "        f.write(a.encode() + b'\\0')\n";

// Only text closed by a NUL is returned, so a half-written last argument is dropped and shows up
// as a mismatch. Empty arguments are kept: "a", NUL, NUL gives "a" and "".
std::vector<std::string> SplitNul(const std::string& data) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : data) {
    if (c == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

TEST(Process, CommandLineTable) {
  struct Case {
    const char* path;
    const char* arguments;
    const char* wanted;
  } cases[] = {
      {"D:\\Tools\\run.exe", "a\nb c", "\"D:\\Tools\\run.exe\" a \"b c\""},
      {"D:\\Tools\\run.exe", nullptr, "\"D:\\Tools\\run.exe\""},
      {"D:\\Tools\\run.exe", "", "\"D:\\Tools\\run.exe\""},
      {"run.exe", "a\n\n\nb\n", "\"run.exe\" a b"},
      {"run.exe", "tab\there", "\"run.exe\" \"tab\there\""},
      {"run.exe", "say \"hi\"", "\"run.exe\" \"say \\\"hi\\\"\""},
      {"run.exe", "a\"b", "\"run.exe\" a\\\"b"},
      {"run.exe", "C:\\dir with space\\", "\"run.exe\" \"C:\\dir with space\\\\\""},
      {"run.exe", "C:\\plain\\", "\"run.exe\" C:\\plain\\"},
      {"run.exe", "x\\\"y", "\"run.exe\" x\\\\\\\"y"},
      {"run.exe", "\\\\server\\share", "\"run.exe\" \\\\server\\share"},
      {"C:\\Program Files\\", "-q", "\"C:\\Program Files\\\\\" -q"},
  };
  for (const Case& c : cases) EXPECT_EQ(Process::BuildCommandLine(c.path, c.arguments), c.wanted) << c.wanted;
  // An empty argument must be quoted or it would vanish from the line.
  EXPECT_EQ(Process::QuoteArgument(""), "\"\"");
  EXPECT_EQ(Process::SplitArguments("one\ntwo words\n\nthree"),
            (std::vector<std::string>{"one", "two words", "three"}));
}

TEST(ProcessThreads, LaunchedScriptGetsItsArgumentsExactly) {
  TestSupport::ScopedDataRoot root;
  const std::string script = root.Host("Tools/Recorder.py");
  TestSupport::WriteHostFile(script, kRecorder);
  // The script is started directly through its #! line, which needs execute permission.
  chmod(script.c_str(), 0755);
  const std::string out = root.Host("args.bin");
  const std::vector<std::string> args = {"plain",     "with space",         "quote\"inside", "back\\slash\\",
                                         "tab\there", "  lead and trail  ", "\\\"both\\\"",  "ünïcode"};
  // The first line names the output file and the rest are the arguments under test. Newline is the
  // separator, so none of them may contain one.
  std::string text = out + "\n";
  for (const auto& a : args) text += a + "\n";
  static std::atomic<int> ended{0};
  ended = 0;
  // Windows form, resolved case-blind through the drive map; no shell.
  ASSERT_TRUE(Process::Launch(
      "C:\\TOOLS\\recorder.py", text.c_str(), [](void*) { ended.fetch_add(1); }, nullptr));
  // The callback comes after the child has ended, so the output file is complete when it is read.
  ASSERT_TRUE(WaitUntil([] { return ended.load() == 1; }, 60000));
  EXPECT_EQ(SplitNul(TestSupport::ReadHostFile(out)), args);
}

TEST(ProcessThreads, WatchedChildrenEachCallBackOnce) {
  static std::atomic<int> calls[3];
  for (auto& c : calls) c = 0;
  // The void pointer carries a plain index from 0 to 2 and is not dereferenced.
  auto callback = [](void* argument) { calls[reinterpret_cast<intptr_t>(argument)].fetch_add(1); };
  ASSERT_TRUE(Process::Launch("/bin/sh", "-c\nsleep 0.3", callback, reinterpret_cast<void*>(0)));
  // A non-zero exit code must call back just like a clean exit.
  ASSERT_TRUE(Process::Launch("/bin/sh", "-c\nexit 3", callback, reinterpret_cast<void*>(1)));
  ASSERT_TRUE(Process::LaunchPath("/bin/true", callback, reinterpret_cast<void*>(2)));
  ASSERT_TRUE(WaitUntil([] { return calls[0] + calls[1] + calls[2] == 3; }, 60000));
  // At 250 ms a round this covers about two more looks; a record left in the list would raise a
  // count to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few more watcher rounds
  for (auto& c : calls) EXPECT_EQ(c.load(), 1);
  EXPECT_TRUE(WaitUntil([] { return Process::WatchedCount() == 0; }, 60000));
}

TEST(ProcessThreads, UnwatchedChildrenAreReaped) {
  // A null callback still leaves a record, so the count reaches zero only once the watcher has
  // reaped the children.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Process::Launch("/bin/true", nullptr, nullptr, nullptr));
  EXPECT_TRUE(WaitUntil([] { return Process::WatchedCount() == 0; }, 60000));
}

TEST(Process, LaunchFailures) {
  TestSupport::TempDir dir;
  EXPECT_FALSE(Process::Launch(dir.Join("missing").c_str(), nullptr, nullptr, nullptr));
  const std::string notExecutable = dir.WriteFile("data.txt", "x");
  // Without execute permission the spawn itself fails, so Launch can report it at once.
  chmod(notExecutable.c_str(), 0644);
  EXPECT_FALSE(Process::Launch(notExecutable.c_str(), nullptr, nullptr, nullptr));
  EXPECT_FALSE(Process::Launch(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(Process::Launch("", nullptr, nullptr, nullptr));
}

TEST(Process, ExecutablesInUseByAnyOfTheirNames) {
  TestSupport::TempDir dir;
  const std::string program = dir.Join("Game.EXE");
  std::filesystem::copy_file("/bin/sleep", program);
  // A hard link shares the inode with the running program, while the copy below has the same bytes
  // but its own inode.
  std::filesystem::create_hard_link(program, dir.Join("other.com"));
  std::filesystem::copy_file("/bin/sleep", dir.Join("copy.exe"));
  std::filesystem::copy_file("/bin/sleep", dir.Join("running.bin"));
  EXPECT_FALSE(Process::IsExecutableInUse(program.c_str())) << "not started yet";
  const pid_t pid = fork();
  if (pid == 0) {
    // On success execl doesn't return. _exit ends a child whose exec failed without running the
    // test program's exit handlers or flushing its buffers twice.
    execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Until the exec has happened the child still runs the test program's image, so the file may not
  // count as in use yet.
  ASSERT_TRUE(WaitUntil([&] { return Process::IsExecutableInUse(program.c_str()); }, 20000));
  EXPECT_TRUE(Process::IsExecutableInUse(dir.Join("other.com").c_str())) << "the same file under another name";
  EXPECT_FALSE(Process::IsExecutableInUse(dir.Join("copy.exe").c_str())) << "a copy is another file";
  EXPECT_FALSE(Process::IsExecutableInUse(dir.Join("missing.exe").c_str()));
  EXPECT_FALSE(Process::IsExecutableInUse(dir.Join("running.bin").c_str())) << "not a program name";
  EXPECT_FALSE(Process::IsExecutableInUse(dir.Path().c_str()));
  EXPECT_FALSE(Process::IsExecutableInUse(nullptr));
  EXPECT_FALSE(Process::IsExecutableInUse(""));
  kill(pid, SIGKILL);
  // Reaping waits for the child to be gone, so the last check doesn't race with its end.
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(Process::IsExecutableInUse(program.c_str()));
}
