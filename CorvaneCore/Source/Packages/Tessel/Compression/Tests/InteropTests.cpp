// Our zlib, bzip2 and LZMA payloads against the real tools, both ways.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "Compression/Codecs.h"
#include "Compression/Tests/TestData.h"
#include "Tessel/Compression/Compression.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"

// POSIX leaves this declaration to the program; RunTool passes it to posix_spawnp so the tool
// inherits the test's environment.
extern char** environ;

using namespace Corvane;
using namespace CompressionTest;

namespace {

// Runs a tool with stdin from one file and stdout to another; its exit code.
int RunTool(const std::vector<std::string>& args, const std::string& input, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child only, so the test's own stdin and stdout stay as they are;
  // stderr is inherited and tool errors show up in the test log.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // argv borrows the strings in args, which outlive the spawn call. The cast is needed because
  // posix_spawnp takes char* const[], and the list must end in a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn and death by signal both give -1, which no real exit code (0 to 255) can equal.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> AsBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Pipes data through a tool.
std::vector<uint8_t> Through(const std::vector<std::string>& args, const std::vector<uint8_t>& data) {
  TestSupport::TempDir dir;
  // With files on both ends the tool can run to its end before its output is read, so neither side
  // can block on a full pipe.
  std::string in = dir.WriteFile("in", AsString(data));
  std::string out = dir.Join("out");
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value; after a failure the caller compares whatever was written.
  EXPECT_EQ(RunTool(args, in, out), 0) << args[0];
  return AsBytes(TestSupport::ReadHostFile(out));
}

std::vector<uint8_t> CompressWith(uint8_t mask, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  // length goes in as the capacity and comes back as the stored size. The data must be
  // compressible, because the result is expected to be strictly shorter than the input. The
  // returned bytes still start with the mask.
  size_t length = out.size();
  bool checksum;
  CompressionMethod m{mask, 0};
  EXPECT_TRUE(System_GrComp::Compress(out.data(), length, checksum, in.data(), in.size(), 1, &m));
  out.resize(length);
  EXPECT_LT(length, in.size());
  EXPECT_EQ(out[0], mask);
  return out;
}

std::vector<uint8_t> DecodeWith(System_GrComp::DecompressFn fn, const std::vector<uint8_t>& payload, size_t expected) {
  std::vector<uint8_t> out(expected);
  // fn takes the payload without its mask byte. length is the capacity going in and the size
  // produced coming out, so after the resize a short decode fails the caller's comparison.
  size_t length = expected;
  EXPECT_TRUE(fn(out.data(), length, payload.data(), payload.size()));
  out.resize(length);
  return out;
}

std::vector<std::vector<uint8_t>> Inputs() {
  // All of these must shrink under each codec tested, as CompressWith expects that; random data is
  // therefore left out.
  return {MakeData(Kind::Text, 4096), MakeData(Kind::ZeroRuns, 100000), MakeData(Kind::Zeros, 16384),
          MakeData(Kind::Text, 300)};
}

// The buffer objects carry raw bytes; Python's text streams would try to decode them.
const std::vector<std::string> kPythonInflate = {
    "python3", "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"};
const std::vector<std::string> kPythonDeflate = {
    "python3", "-c", "import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))"};

TEST(CompressionInterop, ZlibWithPython) {
  if (!TestSupport::HasTool("python3")) GTEST_SKIP() << "no python3";
  for (const auto& data : Inputs()) {
    std::vector<uint8_t> stored = CompressWith(0x02, data);
    // Dropping the one mask byte leaves a plain zlib stream that Python accepts.
    std::vector<uint8_t> payload(stored.begin() + 1, stored.end());
    EXPECT_TRUE(Through(kPythonInflate, payload) == data);
  }
  for (const auto& data : Inputs()) {
    std::vector<uint8_t> payload = Through(kPythonDeflate, data);
    EXPECT_TRUE(DecodeWith(System_GrComp::DecompressZlib, payload, data.size()) == data);
  }
  // Random data is tried in the decoding direction only. It does not shrink, so here the payload
  // is slightly longer than the 5000 bytes it decodes to.
  std::vector<uint8_t> random = MakeData(Kind::Random, 5000);
  EXPECT_TRUE(DecodeWith(System_GrComp::DecompressZlib, Through(kPythonDeflate, random), random.size()) == random);
}

TEST(CompressionInterop, Bzip2WithTool) {
  if (!TestSupport::HasTool("bzip2")) GTEST_SKIP() << "no bzip2";
  for (const auto& data : Inputs()) {
    std::vector<uint8_t> stored = CompressWith(0x10, data);
    std::vector<uint8_t> payload(stored.begin() + 1, stored.end());
    EXPECT_TRUE(Through({"bzip2", "-d", "-c"}, payload) == data);
    EXPECT_TRUE(DecodeWith(System_GrComp::DecompressBzip2, Through({"bzip2", "-9", "-c"}, data), data.size()) == data);
  }
}

TEST(CompressionInterop, LzmaWithXz) {
  if (!TestSupport::HasTool("xz")) GTEST_SKIP() << "no xz";
  std::vector<std::vector<uint8_t>> inputs = Inputs();
  inputs.push_back(MakeData(Kind::Text, 1 << 20));
  for (const auto& data : inputs) {
    // Ours: 0x12, 0x00, then a ".lzma" file with the size known and no end marker.
    std::vector<uint8_t> stored = CompressWith(0x12, data);
    // Fatal, because the next line skips two bytes on the strength of this one: the mask and the
    // 0x00.
    ASSERT_EQ(stored[1], 0x00);
    std::vector<uint8_t> lzmaFile(stored.begin() + 2, stored.end());
    EXPECT_TRUE(Through({"xz", "--format=lzma", "-d", "-c"}, lzmaFile) == data);
    // xz's: size unknown in the header and an end marker; ours decodes it.
    std::vector<uint8_t> theirs = Through({"xz", "--format=lzma", "-c"}, data);
    // DecompressLzma expects the 0x00 in front of the .lzma header, so it is put back before xz's
    // output.
    std::vector<uint8_t> payload = {0x00};
    payload.insert(payload.end(), theirs.begin(), theirs.end());
    EXPECT_TRUE(DecodeWith(System_GrComp::DecompressLzma, payload, data.size()) == data);
    // The +1 counts the mask byte added below. The general Decompress is tried only where the
    // stored form is shorter than the data, as CompressWith's results are.
    if (payload.size() + 1 < data.size()) {
      std::vector<uint8_t> masked = {0x12};
      masked.insert(masked.end(), payload.begin(), payload.end());
      std::vector<uint8_t> out(data.size());
      size_t length = out.size();
      ASSERT_TRUE(System_GrComp::Decompress(out.data(), length, masked.data(), masked.size()));
      EXPECT_TRUE(out == data);
    }
  }
}

}  // namespace
