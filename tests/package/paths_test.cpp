// The installed program finds its tray icon in the hicolor theme under its own prefix, where
// the package puts it, whatever the working directory.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/context.h"
#include "src/tray/tray.h"

namespace {

namespace fs = std::filesystem;

TEST(TrayIcon, IsLookedUpUnderTheProgramsPrefix) {
  EXPECT_EQ(zz::tray::tray_icon_files("/usr/bin/ziveve-zired", zz::app::kIdentifier),
            std::vector<std::string>{"/usr/share/icons/hicolor/32x32/apps/net.ziveve.zired.png"});
  EXPECT_EQ(zz::tray::tray_icon_files("/opt/zz/bin/ziveve-zired", "a.b"),
            std::vector<std::string>{"/opt/zz/share/icons/hicolor/32x32/apps/a.b.png"});
}

TEST(TrayIcon, TheInstalledFileIsUsedElseTheBuiltInOne) {
  char tmpl[] = "/tmp/zz-prefix-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path prefix = tmpl;
  const fs::path program = prefix / "bin" / "ziveve-zired";
  const auto files = zz::tray::tray_icon_files(program, zz::app::kIdentifier);
  ASSERT_EQ(files.size(), 1u);
  // Run from elsewhere, with an icons/ folder in the working directory that must not count.
  const fs::path cwd = fs::current_path();
  fs::create_directories(prefix / "elsewhere" / "icons");
  fs::copy_file(fs::path(ZZ_SOURCE_DIR) / "app/icons/128x128@2x.png",
                prefix / "elsewhere/icons/32x32.png");
  fs::current_path(prefix / "elsewhere");

  GdkPixbuf* builtin = zz::tray::load_tray_icon(files);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(builtin), 32);  // the built-in image, not ./icons/32x32.png
  g_object_unref(builtin);

  // A distinguishable image where the package installs the icon.
  fs::create_directories(fs::path(files[0]).parent_path());
  fs::copy_file(fs::path(ZZ_SOURCE_DIR) / "app/icons/128x128.png", files[0]);
  GdkPixbuf* installed = zz::tray::load_tray_icon(files);
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(installed), 128);
  g_object_unref(installed);

  fs::current_path(cwd);
  fs::remove_all(prefix);
}

}  // namespace
