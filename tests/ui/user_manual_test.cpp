/*
 * Checks which manual is opened for the user, and how a program for a kind of file is found.
 * OpenManual gets the folders to search and two callbacks, one that says whether a program for a
 * file exists and one that opens a URL; the test replaces both, so no real viewer or browser
 * starts. Its result gives the kind of manual, the path opened and a message for failures. The
 * last test instead points the XDG variables at a temporary tree and changes desktop entries there
 * between calls to HasProgramFor.
 */
#include <QDir>
#include <QTest>

#include <memory>

#include "tests/support/temp_tree.h"
#include "ui/desktop_handlers.h"
#include "ui/user_manual.h"

using tandra::test::TempTree;
using namespace tandra::ui;

class UserManualTest : public QObject {
  Q_OBJECT

 private slots:
  // The paths in the rows are relative to the temporary tree, and the test slot makes them
  // absolute. An empty "opened" means that no manual could be shown.
  void F1OpensTheFirstManualThatSomethingCanShow_data() {
    QTest::addColumn<QStringList>("files");   // under "cwd/" and "installed/"
    QTest::addColumn<bool>("chm_program");    // a program for CHM files exists
    QTest::addColumn<QStringList>("refused");  // files that the desktop fails to open
    // Kept as an int so that the enum need not be registered as a meta type for the data table.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QStringList>("message_has");
    const QString chm = kManualName;
    const QStringList both{"cwd/" + chm, "installed/" + chm, "installed/index.html"};
    QTest::newRow("viewer, current folder first")
        << both << true << QStringList{} << int(ManualResult::Chm) << "cwd/" + chm << QStringList{};
    QTest::newRow("viewer, installed manual") << QStringList{"installed/" + chm} << true << QStringList{}
                                              << int(ManualResult::Chm) << "installed/" + chm << QStringList{};
    QTest::newRow("no viewer: the HTML manual")
        << both << false << QStringList{} << int(ManualResult::Html) << QString("installed/index.html")
        << QStringList{};
    // Just the first CHM file is refused and the installed one would open, yet the HTML manual is
    // expected: a viewer that failed is not tried on the next CHM file.
    QTest::newRow("viewer that fails: the HTML manual")
        << both << true << QStringList{"cwd/" + chm} << int(ManualResult::Html) << QString("installed/index.html")
        << QStringList{};
    QTest::newRow("no CHM file: the HTML manual")
        << QStringList{"installed/index.html"} << true << QStringList{} << int(ManualResult::Html)
        << QString("installed/index.html") << QStringList{};
    QTest::newRow("no viewer: the HTML manual beside the CHM file")
        << QStringList{"cwd/" + chm, "cwd/index.html"} << false << QStringList{} << int(ManualResult::Html)
        << QString("cwd/index.html") << QStringList{};
    QTest::newRow("no viewer: beside the CHM file before the installed one")
        << QStringList{"cwd/" + chm, "cwd/index.html", "installed/index.html"} << false << QStringList{}
        << int(ManualResult::Html) << QString("cwd/index.html") << QStringList{};
    // The message must also name the two index.html paths that were tried, although neither file
    // exists in this row.
    QTest::newRow("no viewer, no HTML manual: where it was looked for")
        << QStringList{"cwd/" + chm} << false << QStringList{} << int(ManualResult::Failed) << QString()
        << QStringList{"xchm", "cwd/" + chm, "HTML 版使用说明", "cwd/index.html", "installed/index.html"};
    QTest::newRow("no viewer, no browser")
        << both << false << QStringList{"installed/index.html"} << int(ManualResult::Failed) << QString()
        << QStringList{"浏览器", "HTML 版使用说明", "installed/index.html", "cwd/" + chm};
    QTest::newRow("no manual: nothing") << QStringList{} << true << QStringList{} << int(ManualResult::Nothing)
                                        << QString() << QStringList{};
  }
  void F1OpensTheFirstManualThatSomethingCanShow() {
    QFETCH(QStringList, files);
    QFETCH(bool, chm_program);
    QFETCH(QStringList, refused);
    QFETCH(int, kind);
    QFETCH(QString, opened);
    QFETCH(QStringList, message_has);
    TempTree tree;
    // Both folders are added for every row, so "no manual" is tested with empty folders, not
    // absent ones.
    tree.Add({{"cwd/"}, {"installed/"}});
    // The content does not matter, since the callbacks below look at names and paths alone.
    for (const QString& f : files) tree.Add({{f.toStdString(), "x"}});
    const auto path = [&](const QString& rel) { return QString::fromStdString(tree.Path(rel.toStdString())); };
    QStringList handed;
    // The callbacks hold references to local variables of this test, so the services must not be
    // used after it returns.
    ManualServices services{[&](const QString& file) { return chm_program && file.endsWith(".chm"); },
                            [&](const QUrl& url) {
                              // Recorded before the refusal is decided, so files that failed to
                              // open are in the list too. That is why the opened file is compared
                              // with the last entry, not the first.
                              handed << url.toLocalFile();
                              for (const QString& r : refused) {
                                if (url.toLocalFile() == path(r)) return false;
                              }
                              return true;
                            }};
    const ManualResult result = OpenManual({path("cwd"), path("installed")}, services);
    QCOMPARE(int(result.kind), kind);
    QCOMPARE(result.opened, opened.isEmpty() ? QString() : path(opened));
    if (!opened.isEmpty()) QCOMPARE(handed.last(), path(opened));
    // With no manual at all, the desktop must not even be asked to open something.
    if (kind == ManualResult::Nothing) QVERIFY(handed.isEmpty());
    for (const QString& part : message_has) {
      // Parts with a slash are paths and are expanded to their place in the tree; the others, such
      // as "xchm", are looked for as they stand.
      QVERIFY2(result.message.contains(part.contains('/') ? path(part) : part), qPrintable(result.message));
    }
  }

  void TheInstalledManualFolderIsTheDataFolders() {
    // The install rules put the manual into <prefix>/share/tandra (or the data folder given).
    const QString folder = InstalledManualFolder();
    // "/tandra" alone is what an empty data folder would give. It is absolute and has the right
    // ending, so it has to be excluded separately.
    QVERIFY2(QDir::isAbsolutePath(folder) && folder.endsWith("/tandra") && folder != "/tandra", qPrintable(folder));
    QCOMPARE(DefaultManualPlaces().installed_folder, folder);
    QCOMPARE(DefaultManualPlaces().current_folder, QDir::currentPath());
  }

  void ProgramsForAKindOfFileComeFromTheDesktopEntries() {
    // The MIME database is read before the data folders are moved away.
    const QStringList chm = MimeTypesOf("/x/Tandra使用说明.chm");
    const QStringList text = MimeTypesOf("/x/a.txt");
    QVERIFY(chm.contains("application/vnd.ms-htmlhelp"));
    TempTree tree;
    // The four folders do not exist yet, so the first check also covers a desktop without entries
    // or associations.
    qputenv("XDG_DATA_HOME", tree.Path("home").c_str());
    qputenv("XDG_DATA_DIRS", tree.Path("system").c_str());
    qputenv("XDG_CONFIG_HOME", tree.Path("config").c_str());
    qputenv("XDG_CONFIG_DIRS", tree.Path("etc").c_str());
    QVERIFY(!HasProgramFor(chm));
    // The first entry names the CHM type but is marked Hidden, which in a desktop entry means
    // deleted, so it must not count. The text entry shows that the folder is really read.
    tree.Add({{"system/applications/hidden.desktop",
               "[Desktop Entry]\nType=Application\nHidden=true\nMimeType=application/vnd.ms-htmlhelp;\n"},
              {"system/applications/text.desktop", "[Desktop Entry]\nType=Application\nMimeType=text/plain;\n"}});
    QVERIFY(!HasProgramFor(chm));
    QVERIFY(HasProgramFor(text));
    // An association in mimeapps.list counts when its entry exists.
    tree.Add({{"config/mimeapps.list", "[Added Associations]\napplication/x-chm=gone.desktop;text.desktop;\n"}});
    QVERIFY(HasProgramFor(chm));
    // With the existing entry taken out of the list, the answer must change at once, so a result
    // kept from the earlier call would fail here.
    tree.Add({{"config/mimeapps.list", "[Added Associations]\napplication/x-chm=gone.desktop;\n"}});
    QVERIFY(!HasProgramFor(chm));
    // A viewer's own entry, under a subfolder of a data folder.
    tree.Add({{"home/applications/kde/viewer.desktop",
               "[Desktop Entry]\nType=Application\nExec=viewer %f\nMimeType=application/x-chm;\n"}});
    QVERIFY(HasProgramFor(chm));
    // The variables apply to the whole process and point into this test's own tree.
    for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) qunsetenv(v);
  }
};

QTEST_MAIN(UserManualTest)
#include "user_manual_test.moc"
