#pragma once
// The install script's operation classes, registered with the engine's
// operation factories under the class names the script parser asks for.
// Program start calls RegisterInstallOperations() once, before the first
// script is read; tests call it and may then replace single classes with
// recording ones.

void RegisterInstallOperations();
