// Parsing of site record texts, from the scan or from a store.
#include <errno.h>

#include <gtest/gtest.h>

#include <string>

#include "systrace/internal.h"

namespace qel::trace {
namespace {

// Each text is parsed into a fresh RecordSet. A refused text must leave both counts at 0 even when
// its earlier lines were good, because parse_records releases everything it has gathered before it
// returns an error. In "site past its section", 4190 is 94 bytes into a 100-byte section, so 6
// bytes remain and a length of 7 is refused.
TEST(SiteRecords, ParseAcceptsOnlyWellFormedTexts) {
  struct Case {
    const char* name;
    const char* text;
    int rc;
    size_t sections, sites;
  } kCases[] = {
      {"one section, two sites", "section:4096:100\n4096:7\n4110:22\n", 0, 1, 2},
      {"section without sites", "section:4096:100\n", 0, 1, 0},
      {"two sections", "section:4096:100\n4100:5\nsection:8192:10\n8192:5\n", 0, 2, 2},
      {"empty", "", -EINVAL, 0, 0},
      {"site before any section", "4096:7\nsection:4096:100\n", -EINVAL, 0, 0},
      {"last line cut", "section:4096:100\n4096:7", -EINVAL, 0, 0},
      {"length 4", "section:4096:100\n4096:4\n", -EINVAL, 0, 0},
      {"length 23", "section:4096:100\n4096:23\n", -EINVAL, 0, 0},
      {"address 0", "section:4096:100\n0:7\n", -EINVAL, 0, 0},
      {"section size 0", "section:4096:0\n", -EINVAL, 0, 0},
      {"not a number", "section:4096:100\n4096:7x\n", -EINVAL, 0, 0},
      {"sign", "section:4096:100\n+4096:7\n", -EINVAL, 0, 0},
      {"leading zero", "section:4096:100\n04096:7\n", -EINVAL, 0, 0},
      {"overflow", "section:4096:100\n99999999999999999999999:7\n", -EINVAL, 0, 0},
      {"site below its section", "section:4096:100\n4000:7\n", -EINVAL, 0, 0},
      {"site past its section", "section:4096:100\n4190:7\n", -EINVAL, 0, 0},
      {"overlapping sites", "section:4096:100\n4096:7\n4100:7\n", -EINVAL, 0, 0},
      {"descending sites", "section:4096:100\n4110:7\n4096:7\n", -EINVAL, 0, 0},
      {"overlapping sections", "section:4096:100\nsection:4100:10\n", -EINVAL, 0, 0},
      {"section wraps", "section:18446744073709551615:2\n", -EINVAL, 0, 0},
      {"carriage return", "section:4096:100\r\n", -EINVAL, 0, 0},
      {"blank line", "section:4096:100\n\n", -EINVAL, 0, 0},
      {"no colon", "section:4096:100\n4096\n", -EINVAL, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordSet rs;
    EXPECT_EQ(parse_records(c.text, &rs), c.rc);
    EXPECT_EQ(rs.nsections, c.sections);
    EXPECT_EQ(rs.nsites, c.sites);
    // After a success the arrays belong to the caller and must be freed here; after a failure the
    // pointers are already null, which free accepts.
    rs.release();
  }
}

TEST(SiteRecords, FieldsAndTheFailingLine) {
  RecordSet rs;
  // A failed parse leaves null arrays, so the test must stop here rather than index them below.
  ASSERT_EQ(parse_records("section:4096:100\n4096:7\n4110:22\n", &rs), 0);
  EXPECT_EQ(rs.sections[0].addr, 4096u);
  EXPECT_EQ(rs.sections[0].size, 100u);
  EXPECT_EQ(rs.sites[1].addr, 4110u);
  EXPECT_EQ(rs.sites[1].len, 22u);
  // parse_records overwrites the set without freeing it, so it is released before being reused.
  rs.release();
  size_t line = 0;
  EXPECT_EQ(parse_records("section:4096:100\n4096:7\n4096:9\n", &rs, &line), -EINVAL);
  EXPECT_EQ(line, 3u);
  // An empty text fails at its first line, never at "line 0".
  line = 0;
  EXPECT_EQ(parse_records("", &rs, &line), -EINVAL);
  EXPECT_EQ(line, 1u);
}

}  // namespace
}  // namespace qel::trace
