/*
 * Turns each requested start into one quoted line of text, and such lines back into records. Start
 * and ReadLaunches meet only in the file that LogPath names; nothing is kept in memory between
 * calls. ParseLaunches does the decoding on plain text, so it needs no file.
 */
#include "Platform/Launch/Launch.h"

#include <string>

#include "Corvane/Sys/File.h"
#include "Platform/Config.h"
#include "Platform/StateFiles/StateFiles.h"

namespace Platform::Launch {
namespace {

constexpr size_t kMaxLog = 16u << 20;

}  // namespace

std::string LogPath() { return Config::MachineStateRoot() + "/launches.txt"; }

bool Start(std::string_view program, std::string_view arguments, std::string_view verb) {
  const std::string path(program);
  const bool exists = !path.empty() && Corvane::File::IsFile(path.c_str());
  // ParseLaunches cuts the text at line breaks before it unquotes, so a quoted field must not hold
  // a raw one.
  const std::string line = "launch " + StateFiles::Quote(program) + " " + StateFiles::Quote(arguments) + " " +
                           StateFiles::Quote(verb) + " " + (exists ? "started" : "missing") + "\n";
  if (StateFiles::EnsureFolder(Config::MachineStateRoot())) {
    StateFiles::ExclusiveLock lock(LogPath());
    StateFiles::Append(LogPath(), line);
  }
  return exists;
}

std::vector<LaunchRecord> ParseLaunches(std::string_view text) {
  std::vector<LaunchRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    StateFiles::LineTokens tokens(text.substr(start, end - start));
    std::string_view word;
    LaunchRecord record;
    // The chain stops at the first token that fails, and the partly filled record is dropped. The
    // closing started or missing word is not read.
    if (tokens.Word(&word) && word == "launch" && tokens.Quoted(&record.program) && tokens.Quoted(&record.arguments) &&
        tokens.Quoted(&record.verb))
      records.push_back(std::move(record));
    start = end + 1;
  }
  return records;
}

std::vector<LaunchRecord> ReadLaunches() {
  std::string text;
  if (StateFiles::ReadWhole(LogPath(), &text, kMaxLog) != StateFiles::ReadResult::Ok) return {};
  return ParseLaunches(text);
}

}  // namespace Platform::Launch
