#pragma once
// A set of texts, used to work out a copy's profile list from a job's edits.

#include <string>
#include <unordered_map>
#include <vector>

namespace skiff::jobs {

class SimpleSet {
 public:
  void Add(const std::string& text) { set[text] = true; }
  void Remove(const std::string& text) { set.erase(text); }
  void Flush() { set = {}; }
  // Every member, in no fixed order; an empty set gives an empty list.
  std::vector<std::string> ToArray() const;

  std::unordered_map<std::string, bool> set;
};

}  // namespace skiff::jobs
