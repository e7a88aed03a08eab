// The window's tests run on Qt's off-screen platform unless a display is asked for.
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>

#include "ui/skin.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  qarv::ui::InstallFontSubstitutions();
  return RUN_ALL_TESTS();
}
