#pragma once
// The engine object (BtSession) behind the session's seam. The facade's
// initialisation registers it unless a factory is registered already (tests
// register scripted engine objects).

#include <memory>

#include "Manager/SessionEngine.h"

std::unique_ptr<SessionEngine> MakeBtSessionEngine(const SessionEngineCallbacks& callbacks);
