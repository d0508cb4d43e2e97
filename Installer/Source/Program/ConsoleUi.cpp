#include "ConsoleUi.h"

#include <cstdio>
#include <string>

#include "Corvane/Sys/Event.h"
#include "Engine/CommandLine.h"
#include "Engine/StartupValues.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextUtil.h"
#include "Platform/Window/Surfaces.h"

namespace {

std::string Expand(std::string_view text) { return RemoveChar(InstallerLocalization::Instance().Expand(text), '&'); }

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Platform::Window::HWND ConsoleProgress::GetWindow() { return window_->GetWindow(); }

void ConsoleProgress::Show(std::string_view page) {
  lastPercent_ = -1;
  lastQuarter_ = 0;
  if (!page.empty()) Print("Notes: " + std::string(page));
  window_->Show(page);
}

void ConsoleProgress::Close() { window_->Close(); }

void ConsoleProgress::EnableCancel(bool enabled) { window_->EnableCancel(enabled); }

void ConsoleProgress::WaitForOk(Corvane::Event* okEvent) {
  if (display_) return window_->WaitForOk(okEvent);
  // Nobody is there to press OK.
  if (okEvent) Corvane::Event::Signal(*okEvent);
}

void ConsoleProgress::SetStatusText(std::u16string_view text) {
  const std::string line = WideToUtf8(text);
  if (!line.empty()) Print(line);
  window_->SetStatusText(text);
}

void ConsoleProgress::SetProgress(float fraction, std::string_view caption) {
  const int percent = fraction >= 1.0f ? 100 : fraction <= 0.0f ? 0 : static_cast<int>(fraction * 100.0f);
  if (percent != lastPercent_) {
    lastPercent_ = percent;
    Print(std::to_string(percent) + "%");
  }
  window_->SetProgress(fraction, caption);
  // Where windows' pictures are wanted, the progress window is also taken
  // on its way: when the install passes a quarter it had not reached (on
  // the UI thread, so the new percentage is painted first). The last
  // picture, at the end, is the window layer's own.
  const std::string folder = Platform::Window::ScreenshotFolder();
  if (!display_ || folder.empty() || percent >= 100 || percent < 25 * (lastQuarter_ + 1)) return;
  lastQuarter_ = percent / 25;
  if (const Platform::Window::HWND window = window_->GetWindow()) {
    char name[32];
    std::snprintf(name, sizeof name, "/progress-%03d.png", percent);
    Platform::Window::SaveWindowScreenshot(window, folder + name);
  }
}

void ConsoleProgress::Activate(bool toggle) { window_->Activate(toggle); }

void ConsolePrompts::ShowDiscPrompt(Platform::Window::HINSTANCE instance, Platform::Window::HWND owner,
                                    MediaRequest& request) {
  if (display_) return prompts_->ShowDiscPrompt(instance, owner, request);
  PromptService::ShowDiscPrompt(instance, owner, request);
}

void ConsolePrompts::PromptForRestart(std::string_view text) {
  Print(Expand(text));
  if (display_) prompts_->PromptForRestart(text);
}

void ConsolePrompts::ShowTrayNotice(std::string_view title, std::string_view text) {
  prompts_->ShowTrayNotice(title, text);
}

void ConsolePrompts::RemoveTrayNotice() { prompts_->RemoveTrayNotice(); }

int ConsolePrompts::ShowMessage(const std::vector<InstallerStatus>& statuses, std::string_view title,
                                std::string_view firstButton, std::string_view secondButton, uint32_t value1,
                                uint32_t value2) {
  // The message log and the controlling process are the dialog's business,
  // and neither shows a window.
  if (!GetOption(CommandLine::kErrors).empty() || IsHiddenMode())
    return prompts_->ShowMessage(statuses, title, firstButton, secondButton, value1, value2);
  if (statuses.size() == 1 && statuses[0].GetSeverity() == InstallerStatus::kCancel &&
      statuses[0].GetMessage().empty() && secondButton.empty())
    return 1;
  Print(Expand(title));
  for (const InstallerStatus& status : statuses)
    if (!status.GetMessage().empty()) Print(std::string("  ") + status.LogName() + ": " + status.GetMessage());
  if (display_) return prompts_->ShowMessage(statuses, title, firstButton, secondButton, value1, value2);
  const int answer = value1 == 2 && !secondButton.empty() ? 2 : 1;
  Print("  [" + Expand(firstButton) + "]" + (secondButton.empty() ? "" : " [" + Expand(secondButton) + "]") + " -> " +
        Expand(answer == 1 ? firstButton : secondButton));
  return answer;
}

void ConsolePrompts::CloseMessageDialog() { prompts_->CloseMessageDialog(); }

void RegisterConsoleUi(bool display) {
  static ConsoleProgress* progress = new ConsoleProgress(&GetProgressWindowService(), display);
  static ConsolePrompts* prompts = new ConsolePrompts(&GetPromptService(), display);
  RegisterProgressWindowService(progress);
  RegisterPromptService(prompts);
}
