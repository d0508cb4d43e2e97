#pragma once
// `flunk`, `warn`, `log` and `progress`: operations that only report. The
// first three answer their text in Validate, so a `flunk` stops the install
// before anything is written (nonfatal blocks count only in Execute);
// `progress` shows its text in the status line during Execute.

#include <expat.h>

#include <string>

#include "Engine/FileOperation.h"

namespace Installer {
class Log;
}

class Message : public FileOperation {
 public:
  InstallerStatus Validate() override { return message_; }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  // The `message` attribute: the expanded text as the class's severity.
  virtual InstallerStatus SetMessage(const char* value) = 0;
  const InstallerStatus& GetStatus() const { return message_; }

 protected:
  static InstallerStatus CreateInto(Message* operation, FileOperation*& out, const XML_Char** attributes);
  InstallerStatus message_;
};

class Flunk : public Message {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus SetMessage(const char* value) override;
};

class Warn : public Message {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus SetMessage(const char* value) override;
};

namespace Installer {
class Log : public Message {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus SetMessage(const char* value) override;
};
}  // namespace Installer

class ProgressMessage : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  // Posted to the status line; the install does not wait for the window.
  InstallerStatus Execute() override;

  const std::string& GetText() const { return text_; }

 private:
  std::string text_;
};
