#pragma once
// The engine reaches the install operations' machine services (the
// administrator and version tests, Program Files, the disc search,
// removable media, settings) through its SystemServices seam. Program start
// calls this once to put the operations behind it.

void RegisterEngineSystemServices();
