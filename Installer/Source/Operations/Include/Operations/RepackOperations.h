#pragma once
// The repack elements of the install script (`repack_into` and `repack`),
// registered with the engine's operation factories under the class names
// the script parser asks for ("OpenRepackTarget", "CloseRepackTarget",
// "Repack"). Program start calls it once with the other registrations.

void RegisterRepackOperations();
