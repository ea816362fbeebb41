/*
 * Holds the filter and path helpers to exact results, mostly through tables of input and expected
 * output. A typed filter is first normalised into a comma-terminated list. For types, the key made
 * from a file name is then looked up as a substring of that list, while a path list is split into
 * fragments that are searched for in the path. The tests share no state, and a failed row does not
 * stop the rows after it.
 */
#include "engine/check/filters.h"

#include <gtest/gtest.h>

#include "engine/fs/text.h"

namespace tandra {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(TextPrimitives, TrimRemovesEveryCodeUpTo32AtBothEndsOnly) {
  EXPECT_EQ(Trim(std::string("\x01\t a b \r\n\x1f", 10)), "a b");
  EXPECT_EQ(Trim("\x7f" "x"), "\x7f" "x");  // DEL (127) is above 32
  EXPECT_EQ(Trim("   "), "");
}

TEST(TextPrimitives, LowerAsciiFoldsOnlyAToZ) {
  // @ and [ are the ASCII neighbours of A and Z, so they catch a range that is off by one.
  EXPECT_EQ(LowerAscii("ABC xyz Ä 中文 Z@["), "abc xyz Ä 中文 z@[");
}

TEST(TextPrimitives, ReplaceAllMakesOnePassWithoutRescanningItsOutput) {
  // In ",,," the first two commas become one and the third is copied as it is, which leaves ",,".
  const TextCase cases[] = {{",,,", ",,"}, {",,,,", ",,"}, {"a,,b", "a,b"}, {"", ""}, {",", ","}};
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.input, ",,", ","), c.expected) << c.input;
  // Rescanning would find the new "a" again and never finish.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
}

TEST(NormalizeTypeFilter, Table) {
  // A blank filter turns into "*,". In "jpg ; gif" three separators stand in a row, and a single
  // pass over ",,," still leaves an empty item.
  const TextCase cases[] = {
      {"", "*,"},           {"   ", "*,"},         {"jpg;gif;", "jpg,gif,"}, {"JPG GIF", "jpg,gif,"},
      {" *; ", "*,"},       {"jpg;;gif", "jpg,gif,"}, {"jpg ; gif", "jpg,,gif,"}, {"*;jpg", "*,jpg,"},
      {"*.jpg", "*.jpg,"},  {"Html,HTM", "html,htm,"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTypeFilter(c.input), c.expected) << "«" << c.input << "»";
}

TEST(PathFilter, NormaliseThenSplitTable) {
  struct Case {
    const char* input;
    std::vector<std::string> fragments;
  };
  // Empty pieces must be dropped, as in ";;,", because an empty fragment would be a substring of
  // every path.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"/plan;", {"/plan"}},
      {"/test/;useless;", {"/test/", "useless"}},
      {"a b", {"a", "b"}},
      {" /Plan ; x", {"/Plan", "x"}},
      {";;,", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitFilterList(NormalizePathFilter(c.input), ","), c.fragments) << "«" << c.input << "»";
  }
  EXPECT_EQ(NormalizePathFilter("  "), "");
  EXPECT_EQ(NormalizePathFilter(" /Plan "), "/Plan,");  // no lower-casing, no "*"
}

TEST(PathMatchesAny, PlainSubstringSearchIgnoringAsciiCase) {
  struct Case {
    const char* path;
    std::vector<std::string> fragments;
    bool expected;
  };
  const Case cases[] = {
      {"/web/test/img/", {"/test/"}, true},
      {"/web/test", {"/test/"}, false},
      {"/web/testing/", {"/test"}, true},
      {"/work/PLAN/x/", {"/Plan"}, true},
      {"/work/", {}, false},
      {"/work/a/", {"zzz", "/A/"}, true},
      {"/数据/Ab/", {"/数据/ab"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathMatchesAny(c.path, c.fragments), c.expected) << c.path;
}

TEST(TypeKey, Table) {
  // The key runs from after the last dot and ends in a comma, so "archive.tar.gz" gives "gz,".
  const TextCase cases[] = {
      {"Photo.JPG", "jpg,"}, {"archive.tar.gz", "gz,"}, {".profile", "profile,"},
      {"README", ""},        {"a.", ","},               {"名字.TXT", "txt,"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeKey(c.input), c.expected) << c.input;
}

TEST(TypeFilterAdmits, Table) {
  struct Case {
    const char* name;
    const char* include;  // as typed
    const char* exclude;  // as typed
    bool admitted;
  };
  // The key's comma anchors only its end: "og," is found in "log,", but "blog," is not. "*" admits
  // everything only when it stands alone, so "*;jpg" still refuses a.gif.
  const Case cases[] = {
      {"README", "", "", true},
      {"README", "txt", "", false},
      {"a.jpg", "*;jpg", "", true},
      {"a.gif", "*;jpg", "", false},
      {"a.pg", "jpg", "", true},  // «pg,» occurs inside «jpg,»
      {"a.jpg", "jpeg", "", false},
      {"a.JPG", "jpg", "", true},
      {"a.jpg", "JPG", "", true},
      {"a.jpg", ".jpg;.gif", "", true},
      {"a.jpg", "*.jpg", "", true},
      {"a.log", "", "log", false},
      {"a.LOG", "", "log", false},
      {"a.og", "", "log", false},
      {"a.blog", "", "log", true},
      {"README", "", "log", true},  // no extension: never refused
      {"a.txt", "", "*", true},     // «*» refuses nothing
      {"a.txt", "", "   ", true},
      {"a.", "jpg", "", true},  // the key «,» occurs in every list
  };
  for (const auto& c : cases) {
    const std::string include = NormalizeTypeFilter(c.include);
    // A blank exclude stays empty here, since normalising it would produce "*,".
    const std::string exclude = Trim(c.exclude).empty() ? std::string() : NormalizeTypeFilter(c.exclude);
    EXPECT_EQ(TypeFilterAdmits(c.name, include, exclude), c.admitted)
        << c.name << " include «" << c.include << "» exclude «" << c.exclude << "»";
  }
}

TEST(PathHelpers, SeparatorRules) {
  EXPECT_TRUE(EndsWithSeparator("a/"));
  EXPECT_FALSE(EndsWithSeparator("a"));
  EXPECT_FALSE(EndsWithSeparator(""));
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/pub"), "/pub/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/pub/"), "/pub/");
  EXPECT_EQ(ExtractFileDir("/a/b/c.txt"), "/a/b");
  // The last component goes together with its trailing separator, so a folder path yields its
  // parent.
  EXPECT_EQ(ExtractFileDir("/a/b/"), "/a");
  EXPECT_EQ(ExtractFileDir("c.txt"), "");
  EXPECT_EQ(ExtractFileDir("/c.txt"), "/");
}

}  // namespace
}  // namespace tandra
