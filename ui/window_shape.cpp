/*
 * Asks the platform by name whether windows can be see-through or fade, and builds their rounded
 * outline. On X11 both answers come from a server query repeated on each call, so they follow a
 * compositing manager that starts or stops.
 */
#include "ui/window_shape.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QPolygon>
#include <QScreen>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define QARV_HAVE_XCB 1
#endif

namespace qarv::ui {

namespace {

bool X11CompositorRunning() {
#ifdef QARV_HAVE_XCB
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  // A compositing manager owns the selection _NET_WM_CM_S<screen>.
  int screen = 0;
  const QByteArray display = qgetenv("DISPLAY");
  // Only a dot after the last colon marks a screen number: ":0.1" gives 1, while ":0" or a dotted
  // host name leaves 0.
  if (const int dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':')) screen = display.mid(dot + 1).toInt();
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
  if (!atom) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  const bool running = owner && owner->owner != XCB_NONE;
  // XCB replies belong to the caller; free accepts null, so a failed owner query needs no branch.
  free(owner);
  free(atom);
  return running;
#else
  return false;
#endif
}

}  // namespace

bool PlatformComposites() {
  const QString platform = QGuiApplication::platformName();
  if (platform == "xcb") return X11CompositorRunning();
  return true;  // Wayland always composites; off-screen and the rest paint into their own buffers
}

bool PlatformFadesWindows() {
  // Wayland has no window opacity; on X11 the compositor applies it.
  return QGuiApplication::platformName() == "xcb" && X11CompositorRunning();
}

QRegion RoundedWindowRegion(int width, int height) {
  QPainterPath path;
  // For 400 by 300 the rectangle spans (1, 2) to (400, 300).
  path.addRoundedRect(QRectF(1, 2, width - 1, height - 2), 49.5, 49.5);
  return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace qarv::ui
