// File types and icons, and what may be opened with the desktop's default
// application.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/kit/file_types.h"
#include "app/kit/open_file.h"
#include "kit/qt_test_app.h"
#include "peers/temp_dir.h"

namespace {

using halvio::kit::FileKind;

// No file is made here, so the kind comes from the name alone. An upper-case suffix counts like a
// lower-case one, README without a suffix is text, and a suffix the database does not know gives
// Other.
TEST(FileTypes, KindsFollowTheSharedMimeDatabase) {
  halvio::test::qtApp();
  const struct {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"beach.JPG", FileKind::Image},     {"clip.mp4", FileKind::Video},    {"song.mp3", FileKind::Audio},
      {"notes.txt", FileKind::Text},      {"report.pdf", FileKind::Document}, {"photos.zip", FileKind::Archive},
      {"backup.tar.gz", FileKind::Archive}, {"unknown.qqqz", FileKind::Other}, {"README", FileKind::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(halvio::kit::fileKindForName(c.name), c.kind) << c.name;
  EXPECT_EQ(halvio::kit::mimeTypeForName("beach.jpg").name(), "image/jpeg");
}

TEST(FileTypes, EveryFileAndFolderGetsAnIconEvenWithoutATheme) {
  halvio::test::qtApp();
  // a.qqqz has no known type, so it stands for the case where only a fallback icon is left.
  for (const char* name : {"a.jpg", "a.mp4", "a.txt", "a.zip", "a.qqqz"})
    EXPECT_FALSE(halvio::kit::iconForName(name).isNull()) << name;
  EXPECT_FALSE(halvio::kit::iconForName("Photos", true).isNull());
  // An icon object can be non-null and still have nothing to paint, so a 32 pixel pixmap is asked
  // for as well.
  EXPECT_FALSE(halvio::kit::iconForKind(FileKind::Image).pixmap(32).isNull());
}

// Replaces the desktop's opener with one that records the path, so no test starts a real
// application, and opened shows what would have been handed over.
class OpenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    halvio::test::qtApp();
    // The opener holds this, so it must not stay installed longer than the fixture lives. Its true
    // reports a successful launch to the caller.
    halvio::kit::setFileOpenerForTests([this](const QString& path) {
      opened << path;
      return true;
    });
  }
  // Runs before the members are destroyed, so no later call can append to an opened list that is
  // gone.
  void TearDown() override { halvio::kit::setFileOpenerForTests(nullptr); }
  // Makes a file in the test's own folder and returns its full path. The chmod sets the mode
  // exactly, since the umask can take bits away when a file is created. The default 0644 has no
  // execute bit, so a refusal then has to come from the name or the content.
  std::string file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    const std::string path = dir.path() + "/" + name;
    halvio::test::writeFile(path, content, mode);
    ::chmod(path.c_str(), mode);
    return path;
  }
  halvio::test::TempDir dir;
  QStringList opened;
};

TEST_F(OpenFile, ProgramsScriptsDesktopEntriesAndNonFilesAreNeverOpened) {
  // Each row gives one ground for refusal: run.bin is the only one with execute bits, and notes
  // has no suffix, so only its #! line marks it as a script. The files are written while the table
  // is built; missing.txt is never made.
  const struct {
    std::string path;
    const char* why;
  } refused[] = {
      {file("run.bin", "data", 0755), "executable"},
      {file("install.sh", "echo hi\n"), "script by name"},
      {file("notes", "#!/bin/sh\nrm -rf ~\n"), "script by content"},
      {file("app.desktop", "[Desktop Entry]\nExec=sh\n"), "desktop entry"},
      {file("tool.py", "print(1)\n"), "python"},
      {dir.path(), "folder"},
      {dir.path() + "/missing.txt", "missing"},
  };
  // r.why only labels a failure; the local why receives the reason meant for the user, which must
  // be there for each refusal.
  for (const auto& r : refused) {
    QString why;
    EXPECT_FALSE(halvio::kit::openWithDefaultApplication(QString::fromStdString(r.path), &why)) << r.why;
    EXPECT_FALSE(why.isEmpty()) << r.why;
  }
  // Refusal has to come before the opener is called, not from the opener's own answer.
  EXPECT_TRUE(opened.isEmpty());
}

// The counterpart of the refusals: comparing the whole list shows that the path arrives unchanged
// and exactly once.
TEST_F(OpenFile, DocumentsAreHandedToTheDesktop) {
  const std::string path = file("report.txt", "plain words\n");
  QString why;
  EXPECT_TRUE(halvio::kit::openWithDefaultApplication(QString::fromStdString(path), &why)) << why.toStdString();
  EXPECT_EQ(opened, QStringList{QString::fromStdString(path)});
}

// Without asking only the kinds the application knows; any other kind is
// asked about; launchers, installers and scripts (by name, whatever the
// desktop maps them to, or by content) never.
TEST_F(OpenFile, OnlyKnownKindsOpenWithoutAskingAndLaunchersNever) {
  using halvio::kit::OpenAdvice;
  // The opening bytes of a JPEG, so that name and content agree for photo.jpg; holiday.jpg in the
  // table has the same suffix over a shell script and must get Never.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "JFIF";
  const struct {
    std::string name;
    std::string content;
    OpenAdvice advice;
  } cases[] = {
      {"photo.jpg", jpeg, OpenAdvice::Open},
      {"song.mp3", "ID3", OpenAdvice::Open},
      {"clip.mp4", "....ftypisom", OpenAdvice::Open},
      {"report.pdf", "%PDF-1.4", OpenAdvice::Open},
      {"letter.odt", "PK", OpenAdvice::Open},
      {"table.xlsx", "PK", OpenAdvice::Open},
      {"notes.txt", "plain words\n", OpenAdvice::Open},
      {"photos.zip", "PK", OpenAdvice::Open},
      {"backup.tar.gz", "\x1f\x8b", OpenAdvice::Open},
      {"page.html", "<html></html>", OpenAdvice::Ask},
      {"data.xyz", "whatever", OpenAdvice::Ask},
      {"data.json", "{}", OpenAdvice::Ask},
      {"macros.docm", "PK", OpenAdvice::Ask},
      {"setup.sh", "echo hi\n", OpenAdvice::Never},
      {"start.desktop", "[Desktop Entry]\nExec=sh\n", OpenAdvice::Never},
      {"app.jnlp", "<jnlp/>", OpenAdvice::Never},
      {"app.flatpakref", "[Flatpak Ref]", OpenAdvice::Never},
      {"setup.msi", "data", OpenAdvice::Never},
      {"run.vbs", "MsgBox 1", OpenAdvice::Never},
      {"installer.run", "data", OpenAdvice::Never},
      {"go.bat", "echo 1", OpenAdvice::Never},
      {"go.ps1", "echo 1", OpenAdvice::Never},
      {"program.exe", "MZ", OpenAdvice::Never},
      {"tool.jar", "PK", OpenAdvice::Never},
      {"package.deb", "!<arch>", OpenAdvice::Never},
      {"holiday.jpg", "#!/bin/sh\nrm -rf ~\n", OpenAdvice::Never},  // a script dressed as a picture
  };
  for (const auto& c : cases) {
    // file() writes with mode 0644 here, so the advice in this loop cannot come from an execute
    // bit; that case follows on its own with run.txt.
    const halvio::kit::OpenCheck check = halvio::kit::checkOpening(QString::fromStdString(file(c.name, c.content)));
    // Compared as int so that a mismatch prints readable numbers, next to the name and the type
    // that was detected.
    EXPECT_EQ(static_cast<int>(check.advice), static_cast<int>(c.advice)) << c.name << " " << check.mimeType.toStdString();
    // The type and its readable name are filled in whatever the advice, even for data.xyz.
    EXPECT_FALSE(check.mimeType.isEmpty()) << c.name;
    EXPECT_FALSE(check.typeName.isEmpty()) << c.name;
  }
  // A known kind that anyone may execute: never.
  EXPECT_EQ(halvio::kit::checkOpening(QString::fromStdString(file("run.txt", "words", 0755))).advice, OpenAdvice::Never);
}

}  // namespace
