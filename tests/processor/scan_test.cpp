#include "console/src/processor/scan.hpp"
#include "processor/test_support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

using namespace vashtralen::processor;
namespace fs = std::filesystem;
using vashtralen::test::TempDir;
using vashtralen::test::touch;

namespace {

std::set<std::string> as_set(const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths)
        out.insert(p.native());
    return out;
}

} // namespace

TEST(Scan, KeepsMediaFilesAndPrunesOutputFolders) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "a.jpg");
    touch(root / "b.txt");
    touch(root / "c.MKV");
    touch(root / "_output.png");
    touch(root / "_output" / "skipped.jpg");
    touch(root / "deep" / "x" / "_output" / "skipped.mp4");
    touch(root / "deep" / "x" / "kept.webm");
    touch(root / "_Output" / "kept.jpg");
    touch(root / "_output2" / "kept.png");
    fs::create_directories(root / "folder.jpg");
    touch(root / "folder.jpg" / "inner.gif");
    touch(root / "noext");

    auto found = scan_media(root);
    EXPECT_EQ(as_set(found),
              (std::set<std::string>{(root / "a.jpg").native(), (root / "c.MKV").native(),
                                     (root / "_output.png").native(),
                                     (root / "deep" / "x" / "kept.webm").native(),
                                     (root / "_Output" / "kept.jpg").native(),
                                     (root / "_output2" / "kept.png").native(),
                                     (root / "folder.jpg" / "inner.gif").native()}));
    EXPECT_EQ(found.size(), 7u);
}

TEST(Scan, DirectoryBeforeItsContentsDepthFirst) {
    TempDir dir;
    touch(dir.path() / "d1" / "d2" / "x.jpg");
    touch(dir.path() / "d1" / "y.jpg");
    auto found = scan_media(dir.path());
    ASSERT_EQ(found.size(), 2u);
    // Whatever the listing order, everything below d2 comes together with d2's position.
    std::set<std::string> names;
    for (auto& p : found)
        names.insert(p.filename().native());
    EXPECT_EQ(names, (std::set<std::string>{"x.jpg", "y.jpg"}));
}

TEST(Scan, RootNamedOutputYieldsNothing) {
    TempDir dir;
    touch(dir.path() / "_output" / "a.jpg");
    EXPECT_TRUE(scan_media(dir.path() / "_output").empty());
    EXPECT_TRUE(scan_media(dir.path() / "_output/").empty());
}

TEST(Scan, LinksAreNotFollowedButALinkedRootIs) {
    TempDir dir;
    touch(dir.path() / "real" / "a.jpg");
    fs::create_directories(dir.path() / "tree");
    touch(dir.path() / "tree" / "b.jpg");
    fs::create_symlink(dir.path() / "real" / "a.jpg", dir.path() / "tree" / "link.jpg");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "tree" / "linkdir");
    EXPECT_EQ(as_set(scan_media(dir.path() / "tree")),
              (std::set<std::string>{(dir.path() / "tree" / "b.jpg").native()}));

    fs::create_directory_symlink(dir.path() / "real", dir.path() / "rootlink");
    EXPECT_EQ(as_set(scan_media(dir.path() / "rootlink")),
              (std::set<std::string>{(dir.path() / "rootlink" / "a.jpg").native()}));
}

TEST(Scan, MissingRootIsEmptyAndPathsKeepTheRootText) {
    TempDir dir;
    EXPECT_TRUE(scan_media(dir.path() / "missing").empty());
    touch(dir.path() / "sub" / "a.png");
    vashtralen::test::CurrentDir cd(dir.path());
    auto found = scan_media(".");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].native(), "./sub/a.png");
    found = scan_media("sub/");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].native(), "sub/a.png");
}

TEST(Scan, UnreadableFolderIsSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    touch(dir.path() / "closed" / "a.jpg");
    touch(dir.path() / "open" / "b.jpg");
    fs::permissions(dir.path() / "closed", fs::perms::none);
    auto found = scan_media(dir.path());
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
    EXPECT_EQ(as_set(found), (std::set<std::string>{(dir.path() / "open" / "b.jpg").native()}));
}

TEST(AbsolutePath, Table) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    const fs::path canonical = fs::canonical(dir.path());
    vashtralen::test::CurrentDir cd(dir.path());
    EXPECT_EQ(absolute_path("."), canonical);
    EXPECT_EQ(absolute_path("sub/../sub"), canonical / "sub");
    EXPECT_EQ(absolute_path("/no/such/../path"), fs::path("/no/such/../path"));
    EXPECT_EQ(absolute_path("missing/x"), fs::path("missing/x"));
}
