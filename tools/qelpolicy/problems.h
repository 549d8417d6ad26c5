// The problems a qelpolicy command finds, each with its position.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qelpolicy {

struct Problem {
  std::string where;  // "byte 123", "line 4", "$.rules[2].path"
  std::string what;
};

class Problems {
 public:
  void add(std::string where, std::string what) { items_.push_back({std::move(where), std::move(what)}); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<Problem>& items() const { return items_; }

  // Orders problems of the form "byte N" by N (others keep their place at the front).
  void sort_by_byte() {
    auto key = [](const Problem& p) -> uint64_t {
      return p.where.rfind("byte ", 0) == 0 ? std::stoull(p.where.substr(5)) : 0;
    };
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const Problem& a, const Problem& b) { return key(a) < key(b); });
  }

  // Prints every problem as "FILE: WHERE: WHAT" on stderr.
  void print(const std::string& file) const {
    for (const Problem& p : items_)
      fprintf(stderr, "%s: %s: %s\n", file.c_str(), p.where.c_str(), p.what.c_str());
  }

 private:
  std::vector<Problem> items_;
};

inline std::string at_byte(uint64_t offset) { return "byte " + std::to_string(offset); }

}  // namespace qelpolicy
