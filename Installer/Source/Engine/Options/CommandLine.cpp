/*
 * Parses the installer's command line once with popt and keeps the results by row number. Parse
 * builds a popt table from the option names, popt reports each option to PatchListCallback, and
 * that hands it to OnOption, which stores the value. The getters then read the stored strings, and
 * an unknown option reads as empty. The free functions at the end forward to the single
 * CommandLine instance, except BuildUtf8Argv, which prepares the arguments for Parse.
 */
#include "Engine/CommandLine.h"

#include <popt.h>

#include <cstdlib>

#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/String.h"
#include "Engine/AttributeParser.h"

namespace {

// The index is the row number, which is also the Option value used to read values_, so the order
// must match that enumeration. Row 0 is empty because the callback entry takes that place in the
// popt table. Too few names would leave null pointers at the end, which the name comparison in
// GetOption cannot take.
const char* const kOptionNames[CommandLine::kRowCount] = {
    "",
    "path",
    "tomes",
    "conditions",
    "errors",
    "nondestructive",
    "forceincremental",
    "externalpatchcmd",
    "externallocalizationxml",
    "externalproductdataxml",
    "externalproductvariantxml",
    "locale",
    "weaksignaturecheck",
    "destination",
    "skippostlaunch",
    "nopatchnotes",
    "hiddenProcessing",
    "hiddenPort",
    "toolsPatching",
    "patchlist",
    "noverify",
    "passthroughparams",
    "optout",
    "xml",
};

// Returned by reference for unknown options, so it has to outlive the calls.
const std::string kEmpty;

// The command line being parsed on this thread: popt hands its callback only
// the row, and the row's data text is fixed.
thread_local CommandLine* g_parsing = nullptr;
thread_local const struct poptOption* g_table = nullptr;
thread_local char** g_slots = nullptr;

// Finds the row by comparing the entry's address with the table Parse built. Row 0 doubles as "not
// found", since it is the callback entry itself.
void PatchListCallback(poptContext, enum poptCallbackReason reason, const struct poptOption* option,
                       const char* argument, const void*) {
  if (reason != POPT_CALLBACK_REASON_OPTION || !option || !g_parsing) return;
  uint32_t row = 0;
  for (uint32_t r = 1; r < CommandLine::kRowCount; ++r)
    if (option == &g_table[r]) row = r;
  if (row == 0) return;
  g_parsing->OnOption(row, option->longName, argument);
  // popt duplicates each value into the slot; the callback has taken it.
  std::free(g_slots[row]);
  // Cleared so that the clean-up loop in Parse does not free the same value twice.
  g_slots[row] = nullptr;
}

}  // namespace

const char* CommandLine::OptionName(uint32_t row) { return row < kRowCount ? kOptionNames[row] : ""; }

CommandLine& CommandLine::Instance() {
  static CommandLine commandLine;
  return commandLine;
}

// When an option is repeated, values_ keeps the last value while patchList_ collects them in
// order: patchlist given as a and then b leaves "b" in values_ and both in patchList_. A null
// value is stored as an empty string but still marks the option as given.
void CommandLine::OnOption(uint32_t row, const char* name, const char* value) {
  if (row == 0 || row >= kRowCount) return;
  values_[row] = value ? value : "";
  given_[row] = true;
  if (Corvane::String::EqualNoCase(name, "patchlist")) patchList_.emplace_back(value ? value : "");
}

void CommandLine::Parse(int argc, const char* const* argv) {
  if (parsed_) return;
  // Set before the arguments are examined, so even a call with no arguments uses up the one parse.
  parsed_ = true;
  const std::vector<std::string> arguments = BuildUtf8Argv(argc, argv);
  if (arguments.empty()) return;
  // Holds pointers into the strings of arguments, which must stay unchanged until the popt context
  // is freed. The closing null follows the argv convention.
  std::vector<const char*> vector;
  vector.reserve(arguments.size() + 1);
  for (const std::string& a : arguments) vector.push_back(a.c_str());
  vector.push_back(nullptr);

  // Starts as null pointers, so freeing a slot popt did not fill does nothing.
  char* slots[kRowCount] = {};
  // Every row stores a string and has the value 0, so one call of popt runs
  // to the end of the arguments or to the first error.
  struct poptOption table[kRowCount + 1] = {};
  table[0] = {
      nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&PatchListCallback), 0, "this is a downloader command",
      nullptr};
  for (uint32_t row = 1; row < kRowCount; ++row)
    table[row] = {kOptionNames[row], '\0', POPT_ARG_STRING, &slots[row], 0, nullptr, nullptr};
  table[kRowCount] = POPT_TABLEEND;

  // The callback needs these while poptGetNextOpt runs. They are reset below because table and
  // slots are locals of this call.
  g_parsing = this;
  g_table = table;
  g_slots = slots;
  poptContext context = poptGetContext(nullptr, static_cast<int>(arguments.size()), vector.data(), table, 0);
  if (context) {
    const int result = poptGetNextOpt(context);
    // popt returns -1 at the normal end of the arguments and lower values for errors. Options read
    // before the bad one keep their values.
    if (result < -1) {
      parseError_ = std::string("Command line: ") + poptBadOption(context, POPT_BADOPTION_NOALIAS) + ": " +
                    poptStrerror(result) + "; the options after it are ignored.\n";
      Corvane::Debug::PrintToStderr(parseError_.c_str());
      Corvane::Log::Printf(0, "%T.log", "%s", parseError_.c_str());
      // Drops the newline that was needed just for the printed and logged forms.
      parseError_.pop_back();
    }
    poptFreeContext(context);
  }
  g_parsing = nullptr;
  g_table = nullptr;
  g_slots = nullptr;
  for (char*& slot : slots) {
    std::free(slot);
    slot = nullptr;
  }
}

const std::string& CommandLine::GetOption(Option option) const { return option < kRowCount ? values_[option] : kEmpty; }

// The match is exact, including case. The search starts at row 1, so an empty name does not match
// the placeholder in row 0.
const std::string& CommandLine::GetOption(std::string_view name) const {
  for (uint32_t row = 1; row < kRowCount; ++row)
    if (name == kOptionNames[row]) return values_[row];
  return kEmpty;
}

// Removes double quotes wherever they stand: "-a" b becomes -a b.
std::string CommandLine::GetPassthroughParams() const {
  std::string out;
  for (char c : values_[kPassthroughParams])
    if (c != '"') out.push_back(c);
  return out;
}

int32_t CommandLine::GetNumber(Option option) const {
  // The leading number only: no expansion, nothing but digits after a sign.
  return ParseAttributeNumber(GetOption(option));
}

uint16_t CommandLine::GetHiddenPort() const {
  if (!IsGiven(kHiddenPort)) return kDefaultHiddenPort;
  // Keeps the low 16 bits of the number, so 65537 becomes 1 and -1 becomes 65535.
  return static_cast<uint16_t>(static_cast<uint32_t>(GetNumber(kHiddenPort)));
}

void ParseCommandLine(int argc, const char* const* argv) { CommandLine::Instance().Parse(argc, argv); }
const std::string& GetOption(CommandLine::Option option) { return CommandLine::Instance().GetOption(option); }
const std::string& GetOption(std::string_view name) { return CommandLine::Instance().GetOption(name); }
std::vector<std::string> GetPatchList() { return CommandLine::Instance().GetPatchList(); }
std::string GetPassthroughParams() { return CommandLine::Instance().GetPassthroughParams(); }

// Copies the bytes as they are. A null entry becomes an empty string so that later arguments keep
// their positions; a null argv or a count of zero or less gives an empty list, on which Parse
// stops.
std::vector<std::string> BuildUtf8Argv(int argc, const char* const* argv) {
  std::vector<std::string> out;
  if (!argv || argc <= 0) return out;
  out.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}
