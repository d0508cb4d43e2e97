#include "ConsoleUi.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "Corvane/Sys/Event.h"
#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LineTools.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"

namespace {

std::string Expand(std::string_view text) { return InstallerLocalization::Instance().Expand(text); }

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string LogTime() {
  char text[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

void AppendMessageLog(const std::string& path, const std::vector<InstallerStatus>& statuses,
                      const std::string& clicked) {
  LineWriter writer;
  if (writer.OpenForAppend(path).IsError() && writer.Create(path).IsError()) return;
  writer.WriteLine("");
  writer.WriteLine("====  Message Log " + LogTime() + "  ====");
  for (const InstallerStatus& status : statuses)
    writer.WriteLine(std::string(status.LogName()) + ": " + status.GetMessage());
  writer.WriteLine("CLICKED: " + clicked);
  writer.Close();
}

}  // namespace

void ConsoleProgress::Show(std::string_view) { lastPercent_ = -1; }

void ConsoleProgress::Close() {}

void ConsoleProgress::WaitForOk(Corvane::Event* okEvent) {
  // Nobody is there to press OK.
  if (okEvent) Corvane::Event::Signal(*okEvent);
}

void ConsoleProgress::SetStatusText(std::u16string_view text) {
  const std::string line = WideToUtf8(text);
  if (!line.empty()) Print(line);
  InstallerEngine::Instance().ReportStatusText(line);
}

void ConsoleProgress::SetProgress(float fraction, std::string_view) {
  const int percent = fraction >= 1.0f ? 100 : fraction <= 0.0f ? 0 : static_cast<int>(fraction * 100.0f);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  Print(std::to_string(percent) + "%");
  InstallerEngine::Instance().ReportProgress(static_cast<uint32_t>(percent) * 10000u, 1000000u);
}

int ConsolePrompts::ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                                std::string_view firstButton, std::string_view secondButton, uint32_t value1,
                                uint32_t) {
  const int answer = value1 == 2 && !secondButton.empty() ? 2 : 1;
  const std::string& log = GetOption(CommandLine::kErrors);
  if (!log.empty()) {
    AppendMessageLog(log, statuses, Expand(answer == 1 ? firstButton : secondButton));
    return answer;
  }
  if (statuses.size() == 1 && statuses[0].GetSeverity() == InstallerStatus::kCancel &&
      statuses[0].GetMessage().empty() && secondButton.empty())
    return 1;
  InstallerEngine& engine = InstallerEngine::Instance();
  if (IsHiddenMode()) {
    std::string text = Expand(title) + "||";
    for (const InstallerStatus& status : statuses)
      if (!status.GetMessage().empty()) text += status.GetMessage() + "\n";
    engine.ReportStatusText(text);
    return 1;
  }
  Print(Expand(title));
  for (const InstallerStatus& status : statuses)
    if (!status.GetMessage().empty()) Print(std::string("  ") + status.LogName() + ": " + status.GetMessage());
  Print("  [" + Expand(firstButton) + "]" + (secondButton.empty() ? "" : " [" + Expand(secondButton) + "]") + " -> " +
        Expand(answer == 1 ? firstButton : secondButton));
  return answer;
}

void RegisterConsoleUi() {
  static ConsoleProgress* progress = new ConsoleProgress;
  static ConsolePrompts* prompts = new ConsolePrompts;
  RegisterProgressWindowService(progress);
  RegisterPromptService(prompts);
}
