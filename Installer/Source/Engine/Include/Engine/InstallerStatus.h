#pragma once
// The one result type of the installer's own code: a severity and a message.
// Results combine with Merge, so the worst severity wins and, among equals,
// the later record.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "Corvane/Sys/ThreadSafeQueue.h"

class InstallerStatus {
 public:
  // Ordered by seriousness: a worse severity is always a greater number.
  enum Severity : int32_t {
    kSuccess = 0,
    kMessage = 1,
    kWarning = 2,
    kError = 3,  // ends the current phase
    kCancel = 4,
  };
  static constexpr int32_t kSeverityCount = 5;

  InstallerStatus() = default;

  static InstallerStatus Success() { return InstallerStatus(); }
  static InstallerStatus Message(std::string text) { return InstallerStatus(kMessage, std::move(text)); }
  static InstallerStatus Warning(std::string text) { return InstallerStatus(kWarning, std::move(text)); }
  static InstallerStatus Error(std::string text) { return InstallerStatus(kError, std::move(text)); }
  static InstallerStatus ErrorText(const char* text) { return InstallerStatus(kError, text ? text : ""); }
  static InstallerStatus Cancel(std::string text) { return InstallerStatus(kCancel, std::move(text)); }
  static InstallerStatus CancelText(const char* text) { return InstallerStatus(kCancel, text ? text : ""); }

  int32_t GetSeverity() const { return severity_; }
  const std::string& GetMessage() const { return message_; }
  // ERROR or CANCEL.
  bool IsError() const { return severity_ >= kError; }

  // The other record replaces this one when its severity is greater than or
  // equal to this one's.
  InstallerStatus& Merge(const InstallerStatus& other) {
    if (other.severity_ >= severity_) {
      severity_ = other.severity_;
      message_ = other.message_;
    }
    return *this;
  }
  InstallerStatus& Merge(InstallerStatus&& other) {
    if (other.severity_ >= severity_) {
      severity_ = other.severity_;
      message_ = std::move(other.message_);
    }
    return *this;
  }

  // The seven-character name of the message log ("SUCCESS", "  ERROR", ...).
  static const char* LogName(int32_t severity);
  const char* LogName() const { return LogName(severity_); }

  bool operator==(const InstallerStatus&) const = default;

 private:
  InstallerStatus(Severity severity, std::string text) : severity_(severity), message_(std::move(text)) {}

  int32_t severity_ = kSuccess;
  std::string message_;
};

// Worker threads hand their results to the install thread through one of these.
using InstallerStatusQueue = Corvane::Util::ThreadSafeQueue<InstallerStatus>;

// For test failure output.
std::ostream& operator<<(std::ostream& out, const InstallerStatus& status);
