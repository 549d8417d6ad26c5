// The site store file: what is put is fetched back, and a damaged file is
// refused with an error instead of faulting the reader.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_util.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

const std::string kKey(kKeyLen, 'a');
const std::string kOtherKey(kKeyLen, 'b');
const std::string kValue = "section:4096:100\n4096:7\n";

// Replaces the file at path with content.
void overwrite(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fclose(f);
}

// Entries seen by store_each.
void count_entry(std::string_view, std::string_view, void* arg) { ++*static_cast<int*>(arg); }

TEST(SiteStore, PutThenFetch) {
  qeltest::TempDir d;
  const std::string path = d.path() + "/sites.db";
  TextBuffer none;
  EXPECT_EQ(store_fetch(path.c_str(), kKey, &none), -ENOENT) << "no file yet";
  ASSERT_EQ(store_put(path.c_str(), kKey, kValue), 0);
  ASSERT_EQ(store_put(path.c_str(), kOtherKey, "other"), 0);
  ASSERT_EQ(store_put(path.c_str(), kKey, kValue + "4200:5\n"), 0) << "a second put replaces the value";
  TextBuffer got;
  ASSERT_EQ(store_fetch(path.c_str(), kKey, &got), 0);
  EXPECT_EQ(got.view(), kValue + "4200:5\n");
  TextBuffer missing;
  EXPECT_EQ(store_fetch(path.c_str(), std::string(kKeyLen, 'c'), &missing), -ENOENT);
  int entries = 0;
  EXPECT_EQ(store_each(path.c_str(), count_entry, &entries), 0);
  EXPECT_EQ(entries, 2);
}

TEST(SiteStore, DamagedFilesAreRefusedWithoutFaulting) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } kCases[] = {
      // The two header pages are whole, the pages they point to are gone:
      // reading them through the map would be past the end of the file.
      {"cut after its header", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 8192), 0); }},
      {"last page cut short",
       [](const std::string& p) {
         struct stat st;
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         ASSERT_EQ(truncate(p.c_str(), st.st_size - 1), 0);
       }},
      {"one page left", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 4096), 0); }},
      {"empty", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
      {"not a store", [](const std::string& p) { overwrite(p, std::string(20000, 'x')); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir d;
    const std::string path = d.path() + "/sites.db";
    // Values large enough that the store spans several pages.
    for (char k = 'a'; k <= 'h'; ++k) ASSERT_EQ(store_put(path.c_str(), std::string(kKeyLen, k), std::string(3000, k)), 0);
    c.damage(path);
    TextBuffer got;
    EXPECT_LT(store_fetch(path.c_str(), std::string(kKeyLen, 'h'), &got), 0);
    EXPECT_EQ(got.size(), 0u);
    int entries = 0;
    EXPECT_LT(store_each(path.c_str(), count_entry, &entries), 0);
  }
}

}  // namespace
}  // namespace qel::trace
