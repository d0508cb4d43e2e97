// What one positional read costs: no allocation, one system call, no seek.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvane/Sys/File.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every allocation of the process ends in the run-time heap (the core
// allocator's bottom layer): counted here while a thread asks for it.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
// Per thread, so allocations made by other threads while a test counts are left out.
thread_local bool t_counting = false;
thread_local unsigned t_allocations = 0;
}  // namespace
// A definition in the program takes the place of the C library's malloc, also for calls from
// shared libraries. The blocks still come from the library's own heap, so free needs no
// counterpart here.
extern "C" void* malloc(size_t n) {
  if (t_counting) ++t_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t c, size_t n) {
  if (t_counting) ++t_allocations;
  return __libc_calloc(c, n);
}
extern "C" void* realloc(void* p, size_t n) {
  if (t_counting) ++t_allocations;
  return __libc_realloc(p, n);
}
#define CORVANE_COUNTS_ALLOCATIONS 1
#endif

namespace {

TEST(ReadAtCost, NoAllocationPerReadAtThroughLayers) {
#ifndef CORVANE_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer owns the heap";
#else
  TestSupport::ScopedDataRoot root;
  TestSupport::WriteHostFile(root.Host("r.bin"), std::string(65536, 'r'));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\r.bin", kFileRead | kFileShareRead | kFileMustExist, &h));
  TestSupport::CountingFileLayer a;
  TestSupport::CountingFileLayer b;
  char buffer[4096];
  // One read before counting starts, so that work done only on first use is not charged to the
  // reads measured.
  ASSERT_TRUE(File::ReadAtExact(h, buffer, 0, sizeof buffer));
  t_allocations = 0;
  t_counting = true;
  bool ok = true;
  // The read stands before "&& ok", so it runs in every round even after a failure. The offsets
  // cycle through 16 blocks; the last starts at 61440 and ends exactly at the file's 65536 bytes.
  for (int i = 0; i < 1000; ++i) ok = File::ReadAtExact(h, buffer, (i % 16) * 4096, sizeof buffer) && ok;
  t_counting = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(t_allocations, 0u);
  // The counter itself works.
  t_counting = true;
  void* p = std::malloc(16);
  t_counting = false;
  std::free(p);
  // The count was not reset after the loop, so exactly 1 means this malloc alone was seen.
  EXPECT_EQ(t_allocations, 1u);
  File::Close(h);
#endif
}

// Run under strace by the test below: 100 positional reads of 4099 bytes.
TEST(ReadAtCost, StraceChild) {
  const char* file = std::getenv("CORVANE_STRACE_FILE");
  if (!file) GTEST_SKIP() << "runs only under strace";
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open(file, kFileRead | kFileShareRead | kFileMustExist, &h));
  // The odd size marks these reads in the trace. The last one covers offsets 99 to 4197, within
  // the 8192-byte file, so none comes up short.
  char buffer[4099];
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(File::ReadAtExact(h, buffer, i, sizeof buffer));
  File::Close(h);
}

TEST(ReadAtCost, OneSystemCallPerReadAtAndNoSeek) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  TestSupport::TempDir dir;
  TestSupport::WriteHostFile(dir.Join("s.bin"), std::string(8192, 's'));
  char self[4096];
  // readlink adds no terminating zero, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string log = dir.Join("trace.log");
  const std::string command = "CORVANE_STRACE_FILE='" + dir.Join("s.bin") + "' strace -f -qq -o '" + log +
                              "' -e trace=openat,read,pread64,readv,preadv,preadv2,lseek '" + self +
                              "' --gtest_filter=ReadAtCost.StraceChild > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string trace = TestSupport::ReadHostFile(log);
  // The descriptor of the file read, from its open on (start-up work seeks
  // files of its own).
  const size_t open = trace.find("s.bin\", O_RDONLY");
  ASSERT_NE(open, std::string::npos);
  const size_t eq = trace.find("= ", open);
  // The open's trace line ends in its result, as in "= 3"; the text after "= " is the descriptor
  // that the lseek search uses.
  const std::string fd = trace.substr(eq + 2, trace.find('\n', eq) - eq - 2);
  size_t preads = 0;
  size_t seeks = 0;
  size_t otherReads = 0;
  // Goes back to the start of the line with the open, so that everything traced before it is
  // skipped.
  size_t pos = trace.rfind('\n', open);
  pos = pos == std::string::npos ? 0 : pos + 1;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(pos, end - pos);
    // Any traced read that mentions 4099 belongs to the test. One made by a call other than
    // pread64 is counted in otherReads and fails the test.
    const bool ours = line.find("4099") != std::string::npos;
    if (line.find("pread64(") != std::string::npos && ours)
      ++preads;
    else if (line.find("lseek(" + fd + ",") != std::string::npos)
      ++seeks;
    else if (ours)
      ++otherReads;
    pos = end + 1;
  }
  EXPECT_EQ(preads, 100u);
  EXPECT_EQ(otherReads, 0u);
  EXPECT_EQ(seeks, 0u);
}

}  // namespace
