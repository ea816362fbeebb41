#include "ui_fonts.h"

#include <QStringList>

namespace tandra::ui {

void InstallFontSubstitutions() {
  // 宋体 has half-width, fixed ASCII and full-width CJK characters, so the run
  // log's columns line up; Noto Sans Mono CJK SC has the same metrics. The
  // proportional faces only stand in where it is missing.
  const QStringList cjk = {"Noto Sans Mono CJK SC", "WenQuanYi Zen Hei Mono", "Noto Sans CJK SC",
                           "Noto Serif CJK SC",     "Source Han Sans SC",     "WenQuanYi Zen Hei",
                           "WenQuanYi Micro Hei",   "AR PL UMing CN"};
  QFont::insertSubstitutions("宋体", cjk);
  QFont::insertSubstitutions("SimSun", cjk);
}

QFont WindowFont() {
  QFont font("宋体");
  font.setPixelSize(12);
  return font;
}

}  // namespace tandra::ui
