#pragma once
// The tracker client and HTTP direct downloader an engine object gets when no
// factory replaces them.

#include <memory>

#include "btsession/EngineSeams.h"

std::unique_ptr<SessionTracker> MakeBuiltInTracker(BtSession& session);
std::unique_ptr<SessionDirect> MakeBuiltInDirect(BtSession& session, const DirectDownloadArgs& args);
