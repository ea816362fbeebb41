// F1: the user manual, "Tandra使用说明.chm", from the current folder or the
// installed manual folder. Where no program opens a CHM file, the HTML
// manual (index.html) beside it, else the installed one, opens in the
// browser instead.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace tandra::ui {

inline constexpr const char* kManualName = "Tandra使用说明.chm";
// The HTML manual, installed beside the CHM file.
inline constexpr const char* kHtmlManualName = "index.html";

// Where the installed manual lives (the build's data folder + "/tandra").
QString InstalledManualFolder();

struct ManualPlaces {
  QString current_folder;    // searched first
  QString installed_folder;  // holds the CHM file and index.html
};

struct ManualServices {
  std::function<bool(const QString& file)> has_program;  // a program opens this kind of file
  std::function<bool(const QUrl& url)> open;             // hands the file to the desktop
};

// The places and services of the running program.
ManualPlaces DefaultManualPlaces();
ManualServices DesktopManualServices();

struct ManualResult {
  enum Kind {
    Nothing,  // no manual at all: nothing is shown
    Chm,      // the CHM file was handed to its program
    Html,     // the HTML manual was handed to the browser
    Failed,   // there is a manual, but nothing could show it: `message` says so
  } kind = Nothing;
  QString opened;   // the file handed on
  QString message;  // for the error box
};

ManualResult OpenManual(const ManualPlaces& places, const ManualServices& services);

}  // namespace tandra::ui
