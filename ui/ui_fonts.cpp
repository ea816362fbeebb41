#include "ui_fonts.h"

#include <QStringList>

namespace tandra::ui {

void InstallFontSubstitutions() {
  const QStringList cjk = {"Noto Sans CJK SC", "Noto Serif CJK SC", "Source Han Sans SC", "WenQuanYi Zen Hei",
                           "WenQuanYi Micro Hei", "AR PL UMing CN"};
  QFont::insertSubstitutions("宋体", cjk);
  QFont::insertSubstitutions("SimSun", cjk);
}

QFont WindowFont() {
  QFont font("宋体");
  font.setPixelSize(12);
  return font;
}

}  // namespace tandra::ui
