/*
 * Turns severities into log labels, each seven characters wide so messages line up, with UNKNOWN
 * for values outside the table.
 */
#include "Engine/InstallerStatus.h"

const char* InstallerStatus::LogName(int32_t severity) {
  static const char* const kNames[kSeverityCount] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
  return severity >= 0 && severity < kSeverityCount ? kNames[severity] : "UNKNOWN";
}

std::ostream& operator<<(std::ostream& out, const InstallerStatus& status) {
  return out << status.LogName() << ": \"" << status.GetMessage() << "\"";
}
