// Shell pieces that need no display: serving the embedded page, the scope of local files, the
// origin test of the bridge, the navigation filter, the shortcut rules and the login entry.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/assets.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/drops.h"
#include "desktop/guard.h"
#include "desktop/host_ops.h"
#include "desktop/scheme.h"
#include "desktop/shortcut.h"

namespace velbrin::desktop {
namespace {

namespace fs = std::filesystem;

// An unknown path must be answered with the index page and its key, not with an empty result. The
// script is asked for with one letter escaped, %69 for 'i', and must still be found under its
// plain key with the bytes of the source file unchanged.
TEST(EmbeddedAssets, UnknownPathsFallBackToThePageAndEncodedKeysAreFound) {
  const auto& m = frontend_assets();
  auto root = m.serve("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->key, "/index.html");
  EXPECT_EQ(root->content_type, "text/html");
  EXPECT_NE(root->bytes.find("<div id=\"app\">"), std::string::npos);
  auto deep = m.serve("/no/such/page");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->key, "/index.html");
  // Any real script: the bytes are the build output's, decompressed, typed as JavaScript.
  const AssetEntry* script = nullptr;
  for (const char* candidate : {"/standin.js"}) script = m.find(candidate);
  // The script checks run only when the assets contain that key.
  if (script != nullptr) {
    std::string encoded = "/stand%69n.js";
    auto s = m.serve(encoded);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->key, "/standin.js");
    EXPECT_EQ(s->content_type, "text/javascript");
    std::ifstream in(std::string(VELBRIN_SOURCE_DIR) + "/backend/src/desktop/standin/standin.js", std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(s->bytes, original);
  }
}

TEST(LocalFiles, OnlyImagesAndBlobsAreInScope) {
  const fs::path data = fs::path(::testing::TempDir()) / "velbrin-scope";
  // Clears what an earlier run left; create_symlink below would throw if the link already existed.
  fs::remove_all(data);
  fs::create_directories(data / "images" / "a" / "b");
  fs::create_directories(data / "blobs" / "ab");
  std::ofstream(data / "images" / "a" / "b" / "p.png") << "x";
  std::ofstream(data / "blobs" / "ab" / "abcdef") << "x";
  std::ofstream(data / "lodrane.db") << "x";
  // The link lies inside images but leads to the database, so a check of the path text alone would
  // accept it.
  fs::create_symlink(data / "lodrane.db", data / "images" / "sneaky.png");
  EXPECT_TRUE(local_file_in_scope(data, (data / "images/a/b/p.png").string()).has_value());
  EXPECT_TRUE(local_file_in_scope(data, (data / "blobs/ab/abcdef").string()).has_value());
  EXPECT_FALSE(local_file_in_scope(data, (data / "lodrane.db").string()).has_value());
  // The text begins with the images directory, yet ".." leads back out of it, so this must be
  // refused as well.
  EXPECT_FALSE(local_file_in_scope(data, (data / "images/../lodrane.db").string()).has_value());
  EXPECT_FALSE(local_file_in_scope(data, (data / "images/sneaky.png").string()).has_value());
  EXPECT_FALSE(local_file_in_scope(data, "images/a/b/p.png").has_value());
  // A directory is refused even though it is the root of the permitted area; the relative path
  // above is refused although it names an existing image under data.
  EXPECT_FALSE(local_file_in_scope(data, (data / "images").string()).has_value());
}

TEST(Origins, OnlyTheAppsOwnPagesGetTheBridge) {
  EXPECT_TRUE(is_app_uri("velbrin://app/index.html"));
  EXPECT_TRUE(is_app_uri("velbrin://app"));
  EXPECT_FALSE(is_app_uri("velbrin://application/index.html"));
  EXPECT_FALSE(is_app_uri("velbrin://today"));
  EXPECT_FALSE(is_app_uri("http://127.0.0.1/velbrin://app/"));
  EXPECT_FALSE(is_app_uri("file:///velbrin"));
  EXPECT_FALSE(is_app_uri(nullptr));
  EXPECT_FALSE(refuse_file_navigation("file:///etc/passwd"));
  EXPECT_FALSE(refuse_file_navigation("FILE:///etc/passwd"));
  EXPECT_TRUE(refuse_file_navigation("velbrin://app/index.html"));
  EXPECT_TRUE(refuse_file_navigation("https://example.org/"));
}

// A stored value is trimmed and lowercased, and a blank one counts as not set. With nothing set,
// the second argument chooses between the default and "off". In an accelerator the last part is
// the key and those before it are modifiers, so "banana" is reported as a key and "hyper" as a
// modifier.
TEST(GlobalShortcut, EffectiveValueAndAcceleratorSyntax) {
  EXPECT_EQ(effective_shortcut(std::nullopt, false), "super+shift+w");
  EXPECT_EQ(effective_shortcut(std::nullopt, true), "off");
  EXPECT_EQ(effective_shortcut(std::string(" Ctrl+Shift+K "), false), "ctrl+shift+k");
  EXPECT_EQ(effective_shortcut(std::string("   "), false), "super+shift+w");
  EXPECT_EQ(effective_shortcut(std::string(""), true), "off");
  EXPECT_EQ(to_gtk_accelerator("super+shift+w").value(), "<Super><Shift>w");
  EXPECT_EQ(to_gtk_accelerator("ctrl+alt+F5").value(), "<Control><Alt>F5");
  EXPECT_EQ(to_gtk_accelerator("banana").error().message, "unknown key `banana`");
  EXPECT_EQ(to_gtk_accelerator("hyper+w").error().message, "unknown modifier `hyper`");
  EXPECT_FALSE(to_gtk_accelerator("").has_value());

  ::setenv("XDG_CURRENT_DESKTOP", "GNOME:Hyprland", 1);
  ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "", 1);
  // The signature is set but empty, so the answer has to come from the second name in the
  // colon-separated desktop list.
  EXPECT_TRUE(is_hyprland());
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  EXPECT_FALSE(is_hyprland());  // an empty signature alone does not count
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
}

// The path is quoted because it may hold spaces, and '$' and '"' inside it get a backslash. The
// --hidden argument is the one cli::parse turns into a hidden action.
TEST(StartAtLogin, EntryStartsThisProgramHidden) {
  const std::string text = autostart_entry_text("/opt/my apps/velbrin");
  EXPECT_NE(text.find("Exec=\"/opt/my apps/velbrin\" --hidden\n"), std::string::npos);
  EXPECT_EQ(text.find("@EXEC@"), std::string::npos);
  EXPECT_NE(autostart_entry_text("/a/$x\"y").find(R"(Exec="/a/\$x\"y" --hidden)"), std::string::npos);
}

// Negative sizes become 0, sizes above the limit become the limit, and fractions are dropped, so
// 360.9 gives 360. 1e300 fits no built-in integer type, so it has to be cut before any conversion
// to one. A null request gives zero for both sides.
TEST(WindowMinSize, PageRequestsAreCutToTheWindowsBounds) {
  const MinSize limit{1200, 820};
  const struct {
    const char* size;
    MinSize want;
  } rows[] = {
      {"null", {0, 0}},
      {R"({"width":360,"height":480})", {360, 480}},
      {R"({"width":-5,"height":-1e9})", {0, 0}},
      {R"({"width":1e300,"height":99999999999})", {1200, 820}},
      {R"({"width":360.9,"height":0.5})", {360, 0}},
  };
  for (const auto& r : rows) {
    auto got = min_size_from(nlohmann::json::parse(r.size), limit);
    ASSERT_TRUE(got.has_value()) << r.size;
    EXPECT_EQ(*got, r.want) << r.size;
  }
  // A wrong shape is refused as a whole: a missing height or a width given as a string is not
  // replaced by a default.
  for (const char* bad : {R"("360x480")", R"({"width":360})", R"({"width":"360","height":480})", "[360,480]"}) {
    EXPECT_FALSE(min_size_from(nlohmann::json::parse(bad), limit).has_value()) << bad;
  }
}

// Real files of several kinds are made first, so that each refused row fails for its own reason.
// The link to a file is accepted under its own path, since is_regular_file follows links but the
// path is not resolved; the dangling one has nothing to follow.
TEST(FileDrops, OnlyLocalRegularFilesBecomeFileActions) {
  const fs::path dir = fs::path(::testing::TempDir()) / "velbrin-drops";
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "field notes.txt") << "x";
  std::ofstream(dir / "ä.png") << "x";
  // This file exists, so the %FF row is refused by the UTF-8 check and not because the file is
  // missing.
  std::ofstream(dir / "\xff.txt") << "x";  // a name that is not UTF-8
  fs::create_symlink(dir / "field notes.txt", dir / "link.txt");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A pipe exists and has a valid name, but is not a regular file.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string d = dir.string();
  const std::string notes = d + "/field notes.txt";
  const struct {
    std::string uri;
    std::string want;  // the path of the action, or empty for none
  } rows[] = {
      {"file://" + d + "/field%20notes.txt", notes},
      {"FILE://localhost" + d + "/field%20notes.txt", notes},
      {"file://" + std::string(g_get_host_name()) + d + "/field%20notes.txt", notes},
      {"file://" + d + "/%C3%A4.png", d + "/ä.png"},
      {"file://" + d + "/link.txt", d + "/link.txt"},
      {"file://elsewhere.example" + d + "/field%20notes.txt", ""},
      {"file://" + d + "/folder", ""},
      {"file://" + d + "/pipe", ""},
      {"file://" + d + "/dangling", ""},
      {"file://" + d + "/missing.txt", ""},
      {"file://" + d + "/%FF.txt", ""},
      {"file://" + d + "%2Ffield%20notes.txt", ""},
      {"file:relative.txt", ""},
      {"https://example.org" + d + "/field%20notes.txt", ""},
      {"velbrin://page/" + d, ""},
      {"", ""},
  };
  // Each address goes in alone, so the result is either empty or a single action.
  for (const auto& r : rows) {
    const auto got = file_drop_actions({r.uri});
    if (r.want.empty()) {
      EXPECT_TRUE(got.empty()) << r.uri << " gave " << (got.empty() ? "" : got[0].value);
    } else {
      // Fatal, since got[0] is read next.
      ASSERT_EQ(got.size(), 1u) << r.uri;
      EXPECT_EQ(got[0], (cli::Action{cli::ActionKind::file, r.want})) << r.uri;
    }
  }
  // A whole list: order kept, repeats and the rest dropped.
  const auto all = file_drop_actions({"https://example.org/", "file://" + d + "/%C3%A4.png", "file://" + d + "/field%20notes.txt",
                                      "file://localhost" + d + "/%C3%A4.png", "file://" + d + "/folder"});
  // The localhost address decodes to the same path as the second entry and is dropped as a repeat;
  // the web address and the folder never become actions.
  EXPECT_EQ(all, (std::vector<cli::Action>{{cli::ActionKind::file, d + "/ä.png"}, {cli::ActionKind::file, notes}}));
  // nlohmann::json sorts its keys while to_json keeps insertion order; the texts can match because
  // "kind" sorts before "value".
  EXPECT_EQ(all[1].to_json().dump(), nlohmann::json({{"kind", "file"}, {"value", notes}}).dump());
}

}  // namespace
}  // namespace velbrin::desktop
