// What screen readers are shown of the window: a frame whose parts are only those on screen.
//
// Qt hands AT-SPI every child widget, shown or not, and calls a plain widget a filler: the
// screens not shown, a hint faded out and the background's pictures would all be read out.
#pragma once

#include <QAccessible>

class QWidget;

namespace qarv::ui {

// Registers the interfaces below; once per program, before the first is asked for.
void InstallWindowAccessibility();
// `w` is told as `role`, and its accessible children are only its children shown (to it) that
// say something: a picture without a name is the skin's decoration and is left out.
void ListShownChildrenOnly(QWidget* w, QAccessible::Role role);

}  // namespace qarv::ui
