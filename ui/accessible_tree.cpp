/*
 * Gives assistive tools a view of chosen widgets that leaves out hidden or wordless children. A
 * widget is marked by a role stored in a dynamic property, and the installed factory builds the
 * filtering interface for marked widgets alone. Qt caches an object's interface, so mark a widget
 * before it is first queried.
 */
#include "ui/accessible_tree.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QWidget>

#include "ui/image.h"

namespace qarv::ui {

namespace {

const char* const kRoleProperty = "qarvAccessibleRole";

class TShownChildren : public QAccessibleWidget {
public:
  TShownChildren(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

  int childCount() const override { return static_cast<int>(Children().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> children = Children();
    return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? static_cast<int>(Children().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
  }

private:
  // Rebuilt on every call, so indexes follow current visibility and text: with three labels and
  // the middle one hidden, the third has index 1.
  QList<QWidget*> Children() const {
    QList<QWidget*> shown;
    for (QObject* o : widget()->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      // Visibility is relative to this widget, so children still count while it is hidden itself.
      if (!w || w->isWindow() || !w->isVisibleTo(widget())) continue;
      // Nothing to say: the skin's decoration, a line with no words yet.
      if (qobject_cast<TQarvImage*>(w) && w->accessibleName().isEmpty()) continue;
      if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty() && label->accessibleName().isEmpty()) continue;
      shown << w;
    }
    return shown;
  }
};

QAccessibleInterface* Factory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  const QVariant role = w->property(kRoleProperty);
  // Null for an unmarked widget lets Qt fall back to its other factories.
  return role.isValid() ? new TShownChildren(w, static_cast<QAccessible::Role>(role.toInt())) : nullptr;
}

}  // namespace

void InstallWindowAccessibility() {
  // The static initializer registers the factory once, however often this is called.
  static const bool installed = (QAccessible::installFactory(Factory), true);
  (void)installed;
}

void ListShownChildrenOnly(QWidget* w, QAccessible::Role role) { w->setProperty(kRoleProperty, static_cast<int>(role)); }

}  // namespace qarv::ui
