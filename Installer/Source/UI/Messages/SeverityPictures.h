#pragma once
// The severity pictures' generator (library-private).

#include <cstdint>

#include "Platform/Window/Resources.h"

// The picture of resource 120-122 or 170-172; empty for any other number.
Platform::Window::ImageResource DrawSeverityPicture(int32_t id);
// Registers the six pictures in the resource table (once).
void RegisterSeverityPictures();
