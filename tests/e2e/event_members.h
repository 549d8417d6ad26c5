// What the end-to-end tests ask of the events the agent received: each line
// is a kind prefix ("alert:", "portscan:", none for the audit program's
// lines) and one JSON object, parsed as JSON and asked member by member.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace qeltest {

// One member an event must carry: a text (the whole text, or with
// `containing` any text holding it) or a number.
struct Member {
  std::string key;
  std::string text;
  long number = 0;
  bool is_number = false;
  bool containing = false;
};

inline Member member(const std::string& key, const std::string& text) { return Member{key, text}; }
inline Member member(const std::string& key, const char* text) { return Member{key, text}; }
inline Member member(const std::string& key, long number) { return Member{key, "", number, true}; }
inline Member member(const std::string& key, int number) { return member(key, static_cast<long>(number)); }
inline Member member_containing(const std::string& key, const std::string& text) {
  return Member{key, text, 0, false, true};
}

// The member as compact JSON ("key":"text"), for failure messages.
std::ostream& operator<<(std::ostream& os, const Member& m);

// True when line is a kind prefix and one JSON object that has the member.
bool contains(const std::string& line, const Member& m);

// True when line has every one of the members.
bool has_all(const std::string& line, const std::vector<Member>& members);

// The lines that have every one of the members.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::vector<Member>& members);

// True when the event line has a number member key.
bool has_number(const std::string& line, const std::string& key);

// The text member key of the event line ("<missing>" when it has none, or
// the line is not an event).
std::string text_member(const std::string& line, const std::string& key);

}  // namespace qeltest
