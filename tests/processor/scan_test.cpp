/*
 * Checks the media scan against real folder trees built in temporary directories. Expected results
 * come from literal path sets or, for the order, from a second walk made with raw directory calls.
 * The unreadable-folder case runs in a child process without root rights and passes its result
 * back as one string, which is split into paths again here. A final table covers how relative
 * paths are made absolute.
 */
#include "console/src/processor/scan.hpp"
#include "processor/test_support.hpp"

#include <algorithm>
#include <dirent.h>
#include <expected>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vashtralen::processor;
namespace fs = std::filesystem;
using vashtralen::test::TempDir;
using vashtralen::test::touch;

namespace {

// Drops order and duplicates, so a test that cares about either needs a further check.
std::set<std::string> as_set(const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths)
        out.insert(p.native());
    return out;
}

// The expected walk, built from the raw directory listings: depth first, each directory's files
// at the place where the directory stands in its parent's listing.
void listing_order(const fs::path& dir, std::vector<std::string>& out) {
    // The names are collected and the directory closed before descending, so only one directory is
    // open at a time however deep the tree is.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const fs::path p = dir / name;
        // Looks at the entry itself and not at a link's target, so a link to a directory counts as
        // a file and is not entered.
        if (fs::is_directory(fs::symlink_status(p)))
            listing_order(p, out);
        else
            out.push_back(p.native());
    }
}

// Runs the scan as an unprivileged user; each path comes back ended by a NUL.
std::expected<std::vector<std::string>, std::string> scan_unprivileged(const fs::path& root) {
    auto data =
        vashtralen::test::run_unprivileged([&]() -> std::expected<std::string, std::string> {
            // The test only means something when the folder really is closed to this process.
            if (::access((root / "closed").c_str(), R_OK) == 0)
                return std::unexpected(std::string("the closed folder is still readable"));
            // Media paths, then each unreadable folder as "!{path}: {error}".
            std::string out;
            // The scan happens in the child, and only text crosses back to the parent. A path
            // cannot contain a NUL, which makes it a reliable separator even for names with spaces
            // or newlines.
            ScanResult scan = scan_media(root);
            for (const auto& p : scan.media)
                out += p.native() + '\0';
            for (const auto& f : scan.unreadable)
                out += "!" + f.path.native() + ": " + f.error.message() + '\0';
            return out;
        });
    if (!data) return std::unexpected(data.error());
    std::vector<std::string> paths;
    // Takes only pieces that end in a NUL: two paths of one letter each, four bytes in all, give
    // two entries, and an empty string gives none.
    for (std::size_t start = 0, end; (end = data->find('\0', start)) != std::string::npos;
         start = end + 1)
        paths.push_back(data->substr(start, end - start));
    return paths;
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
    // A folder with a media extension is not a result itself but is still walked.
    fs::create_directories(root / "folder.jpg");
    touch(root / "folder.jpg" / "inner.gif");
    touch(root / "noext");

    auto found = scan_media(root).media;
    EXPECT_EQ(as_set(found),
              (std::set<std::string>{(root / "a.jpg").native(), (root / "c.MKV").native(),
                                     (root / "_output.png").native(),
                                     (root / "deep" / "x" / "kept.webm").native(),
                                     (root / "_Output" / "kept.jpg").native(),
                                     (root / "_output2" / "kept.png").native(),
                                     (root / "folder.jpg" / "inner.gif").native()}));
    // The set comparison hides duplicates, so the count makes sure that no file was reported
    // twice.
    EXPECT_EQ(found.size(), 7u);
}

TEST(Scan, FollowsTheListingOrderDepthFirst) {
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* f : {"a.jpg", "d1/d2/w.mp4", "d1/d2/x.jpg", "d1/y.jpg", "d1/z.png", "b.png",
                          "d3/q.webm", "d3/d4/r.gif", "c.gif", "e.bmp"})
        touch(root / f);
    std::vector<std::string> expected;
    listing_order(root, expected);
    // All ten files are media, so the raw walk, which does not filter, should equal the scan. The
    // count guards against a helper that stopped early and left both lists short.
    ASSERT_EQ(expected.size(), 10u);
    std::vector<std::string> found;
    for (const auto& p : scan_media(root).media)
        found.push_back(p.native());
    EXPECT_EQ(found, expected);
}

TEST(Scan, RootNamedOutputYieldsNothing) {
    TempDir dir;
    touch(dir.path() / "_output" / "a.jpg");
    EXPECT_TRUE(scan_media(dir.path() / "_output").media.empty());
    // With a trailing slash the last component of the path is empty, so the folder's name has to
    // be recognised in this form too.
    EXPECT_TRUE(scan_media(dir.path() / "_output/").media.empty());
}

TEST(Scan, LinksAreNotFollowedButALinkedRootIs) {
    TempDir dir;
    touch(dir.path() / "real" / "a.jpg");
    fs::create_directories(dir.path() / "tree");
    touch(dir.path() / "tree" / "b.jpg");
    fs::create_symlink(dir.path() / "real" / "a.jpg", dir.path() / "tree" / "link.jpg");
    // A followed link would add a second path for real/a.jpg, through link.jpg or through linkdir.
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "tree" / "linkdir");
    EXPECT_EQ(as_set(scan_media(dir.path() / "tree").media),
              (std::set<std::string>{(dir.path() / "tree" / "b.jpg").native()}));

    fs::create_directory_symlink(dir.path() / "real", dir.path() / "rootlink");
    // Results are spelled through the link that was given, not through the folder it points to.
    EXPECT_EQ(as_set(scan_media(dir.path() / "rootlink").media),
              (std::set<std::string>{(dir.path() / "rootlink" / "a.jpg").native()}));
}

TEST(Scan, MissingRootIsEmptyAndPathsKeepTheRootText) {
    TempDir dir;
    EXPECT_TRUE(scan_media(dir.path() / "missing").media.empty());
    touch(dir.path() / "sub" / "a.png");
    vashtralen::test::CurrentDir cd(dir.path());
    auto found = scan_media(".").media;
    ASSERT_EQ(found.size(), 1u);
    // The root text is kept as a prefix and not normalised: a dot gives a leading "./", while
    // "sub/" gains no second slash.
    EXPECT_EQ(found[0].native(), "./sub/a.png");
    found = scan_media("sub/").media;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].native(), "sub/a.png");
}

TEST(Scan, UnreadableFolderIsReportedAndItsSiblingsAreWalked) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "a" / "a.jpg");
    touch(root / "closed" / "b.jpg");
    touch(root / "z" / "c.jpg");
    // The unprivileged user must be able to reach everything but the closed folder.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // With no permission bits the folder cannot be listed by an ordinary user, but it still
    // appears in its parent's listing.
    fs::permissions(root / "closed", fs::perms::none);
    auto found = scan_unprivileged(root);
    // Restored before any assertion, so that the temporary folder can be removed even when the
    // test fails.
    fs::permissions(root / "closed", fs::perms::owner_all);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> sorted = *found;
    // Listing order varies between file systems, so the result is sorted. The exclamation mark
    // sorts before the slash that starts each path, which puts the report first.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{
                          "!" + (root / "closed").native() + ": Permission denied",
                          (root / "a" / "a.jpg").native(), (root / "z" / "c.jpg").native()}));
}

TEST(AbsolutePath, Table) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    // The temporary folder may itself be reached through a link, so the expected values start from
    // its resolved form.
    const fs::path canonical = fs::canonical(dir.path());
    vashtralen::test::CurrentDir cd(dir.path());
    EXPECT_EQ(absolute_path("."), canonical);
    EXPECT_EQ(absolute_path("sub/../sub"), canonical / "sub");
    // A path that does not exist comes back as given: the dot-dot is not folded away, and the
    // relative one below stays relative.
    EXPECT_EQ(absolute_path("/no/such/../path"), fs::path("/no/such/../path"));
    EXPECT_EQ(absolute_path("missing/x"), fs::path("missing/x"));
}
