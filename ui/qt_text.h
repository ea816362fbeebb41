// The program's UTF-8 text as a QString.
#pragma once

#include <QString>

#include <string_view>

namespace tandra::ui {

inline QString FromUtf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace tandra::ui
