// The agent's side of the restricted-destination exchange: a request names a
// destination's address and DNS name, the answer says which of the agent's
// lists hold them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelagent {

// The lists the agent matches destinations against. Entries are addresses or
// names; '*' and '?' match as in shell patterns, names ignore letter case.
struct RestrictedLists {
  std::vector<std::string> destinations;  // malicious addresses and domains
  std::vector<std::string> crypto;        // crypto-mining domains
  bool empty() const { return destinations.empty() && crypto.empty(); }
};

// Adds the entries of a list file: one per line, blanks around it ignored,
// empty lines and lines beginning with '#' skipped. False (with *error set)
// when the file cannot be read.
bool read_restricted_file(const std::string& path, std::vector<std::string>* out, std::string* error);

// The answer line (with its line feed) to the payload of a
// "restricted_network:" line: a JSON object with restricted_ip_match,
// restricted_dns_match and crypto_dns_match, each 0 or 1. nullopt when the
// payload is not a JSON object (the agent then gives no answer).
std::optional<std::string> restricted_answer(const RestrictedLists& lists, std::string_view payload);

}  // namespace qelagent
