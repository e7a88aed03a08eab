// What the platform can do with a shaped, fading top-level window.
#pragma once

#include <QRegion>

namespace qarv::ui {

// Whether top-level windows can be see-through here: an X11 session with a compositing manager,
// a Wayland session, or the off-screen platform. Without it the rounded shape is cut out with a
// window mask instead.
bool PlatformComposites();
// Whether the window itself can be faded (setWindowOpacity has an effect); else its content is.
bool PlatformFadesWindows();

// The window's rounded outline: from (1, 2) to the window's size, corner ellipse 99x99.
QRegion RoundedWindowRegion(int width, int height);

}  // namespace qarv::ui
