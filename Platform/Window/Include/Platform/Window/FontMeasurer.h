#pragma once
// The text measurer on the drawing layer's fonts (the widths text is drawn
// in), in place of the fixed-width one. The program and the painting tests
// switch to it at start.

namespace Platform::Window {

void UseFontTextMeasurer();

}  // namespace Platform::Window
