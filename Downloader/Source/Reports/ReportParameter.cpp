/*
 * Gathers the figures of one download and turns them into a single comma-separated line of
 * alternating names and values, sent as an install message. The owner sets the identity and fills
 * the public fields during a run; Send then builds the text and sends it under that identity.
 * Nothing here locks, and Reset readies the figures for another run.
 */
#include "Reports/ReportParameter.h"

#include <cinttypes>
#include <cstdio>

#include "Reports/InstallReports.h"
#include "TextUtilities.h"

namespace {

constexpr size_t kDeviceNameSent = 20;

void Append(std::string& text, const char* format, auto value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  text += buffer;
}

}  // namespace

CReportParameter::CReportParameter() { Reset(); }

CReportParameter::~CReportParameter() = default;

// Zeroing startTime also keeps Send quiet until a new start time is set.
void CReportParameter::Reset() {
  localDiscoveryFound = 0;
  localPeersMax = 0;
  onlineServiceFlag = -1;
  upnpResult = -1;
  bytesUp = bytesDown = bytesDownP2p = bytesUpI = bytesDownI = bytesDownB = bytesUpB = 0;
  pieces = PieceReportCounters();
  for (int64_t& counter : furtherCounters) counter = 0;
  startTime = completeTime = endTime = 0;
}

void CReportParameter::SetIdentity(const std::string& name, const std::string& version, const std::string& locale) {
  programName = name;
  programVersion = version;
  programLocale = locale;
  identitySet = true;
}

// Two final re-checks with lost pieces and bad pieces from peers give 2 * 65536 + 1 + 4 = 131077.
uint32_t CReportParameter::PackedBad() const {
  uint32_t packed = static_cast<uint32_t>(pieces.finalRechecks) << 16;
  if (pieces.lostPieces != 0) packed += 1;
  if (pieces.badFromHttp != 0) packed += 2;
  if (pieces.badFromPeers != 0) packed += 4;
  if (pieces.badFromStreaming != 0) packed += 8;
  return packed;
}

std::string CReportParameter::BuildText() const {
  std::string text;
  Append(text, "bg,%d,", static_cast<int>(backgroundFlag));
  Append(text, "bj,%d,", static_cast<int>(localDiscoveryFound));
  Append(text, "nbj,%d,", static_cast<int>(localPeersMax));
  Append(text, "vk,%d,", static_cast<int>(onlineServiceFlag));
  Append(text, "upnp,%d,", static_cast<int>(upnpResult));
  // Cut before encoding, so no escape is split; the later request-line encoding leaves '%' alone.
  text += "dev," + UrlEncode(std::string_view(deviceName).substr(0, kDeviceNameSent)) + ",";
  Append(text, "dn,%" PRId64 ",", bytesDown);
  Append(text, "dnp2p,%" PRId64 ",", bytesDownP2p);
  Append(text, "dnd,%" PRId64 ",", bytesDown - bytesDownP2p);
  Append(text, "dnb,%" PRId64 ",", bytesDownB);
  Append(text, "dni,%" PRId64 ",", bytesDownI);
  Append(text, "up,%" PRId64 ",", bytesUp);
  Append(text, "upi,%" PRId64 ",", bytesUpI);
  Append(text, "upb,%" PRId64 ",", bytesUpB);
  Append(text, "bad,%d,", static_cast<int>(PackedBad()));
  // Seconds of a 32-bit clock: the differences stay right across its wrap.
  uint32_t downloadTime, seedingTime;
  // A zero completeTime means no completion was recorded, and the whole run counts as download
  // time. A start at 4294967290 and completion at 20 give 26 seconds.
  if (completeTime != 0) {
    downloadTime = completeTime - startTime;
    seedingTime = endTime - completeTime;
  } else {
    downloadTime = endTime - startTime;
    seedingTime = 0;
  }
  Append(text, "td,%u,", downloadTime);
  Append(text, "ts,%u", seedingTime);
  // Last in the text, so the id is the first to go if the message limit cuts it.
  text += ",ti," + torrentId;
  return text;
}

void CReportParameter::Send() {
  if (!identitySet || startTime == 0) return;
  Tracker::ReportInstallMessageAs(Tracker::MakeReportIdentity(programName, programVersion, programLocale), BuildText());
}
