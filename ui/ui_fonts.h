// The window font: "宋体" at 12 pixels, mapped to the installed Simplified
// Chinese CJK fonts (Debian has no 宋体), so no glyph takes a Japanese form.
#pragma once

#include <QFont>

namespace tandra::ui {

// Registers the substitutions for "宋体" and "SimSun". Call once, after the
// application object exists.
void InstallFontSubstitutions();

QFont WindowFont();

}  // namespace tandra::ui
