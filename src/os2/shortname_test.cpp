// 8.3 names: the short form of a component the file system refuses.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "os2/os2.h"

namespace corvix {
namespace {

TEST(ShortName, TableOfConversions) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"readme.txt", "readme.txt"},
        {"verylongfilename", "verylong"},
        {"verylongfilename.text", "verylong.tex"},
        {"abcdefghijkl.txt", "abcdefgh.txt"},
        {"12345678.1234", "12345678.123"},
        {"a.b.c", "a_b.c"},
        {"archive.tar.gz", "archive_.gz"},
        {"name.with.many.dots.html", "name_wit.htm"},
        {"long_file_name", "long_fil.nam"},
        {"abcdefghij_k", "abcdefgh.k"},
        {"abcdefgh_", "abcdefgh"},
        {"__init__", "__init__"},
        {"[x].y", "_x_.y"},
        {".profile", "_.pro"},
        {".x", "_.x"},
        {"..x", "_.x"},
        {".a.b", "_a.b"},
        {"x.", "x."},
        {".", ""},
        {"..", ".."},
    };
    for (const auto &[component, expected] : rows) {
        // The short name is appended to what the buffer already holds.
        char out[64] = "pre/";
        make_short_name(component.c_str(), out);
        EXPECT_EQ(std::string(out), "pre/" + expected) << component;
    }
}

}  // namespace
}  // namespace corvix
