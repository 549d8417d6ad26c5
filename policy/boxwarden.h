// The embedded enforcer's security profile and firewall readers, shared by
// the load pass, qelpolicy and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "policy/model.h"

struct cJSON;

namespace qel {

// Room of one security profile: rules of all lists together, capability
// names, and the characters of the allowed-users text.
inline constexpr uint32_t kBoxwardenRules = 100;
inline constexpr size_t kBoxwardenCapabilities = 50;
inline constexpr size_t kBoxwardenUsersText = 1023;

// What an integer member of these documents reads as: true 1, false 0, a
// number its integer part (bounded to 32 bits), anything else 0.
int boxwarden_int_view(const cJSON* v);

// Fills a record from a security profile text (an object, or an array whose
// first member is one). The record is cleared first and keeps its
// policy_type. 0 when the text was a usable document, 1 otherwise (the
// record is then empty and disabled). Rules beyond kBoxwardenRules are
// dropped and logged.
int parse_boxwarden_profile(std::string_view text, qellib_policy* policy);

// Stores the paths of one rule list from *index on, in class `mode`, and
// advances *index; 1 when the rule array cannot be allocated.
int create_rule_bw(const char* key, const cJSON* array, qellib_policy* policy, uint8_t mode,
                   uint32_t* index);

// Appends one network policy per member of a firewall text (an array, or
// one object; a text that is not JSON yields one empty network policy).
// 1 for an empty text.
int parse_firewall(std::string_view text, qellib_network_policy_list& list);

// One network policy from a firewall element (an empty one for a missing or
// non-object element); new record the caller owns, null without memory.
qellib_network_policy* parse_network_policy_element(const cJSON* element);

// Stores the rule objects of one direction (0 inbound, 1 outbound) from
// *index on and advances *index and the policy's nrules; rules beyond
// kNetworkPolicyRules are dropped and logged.
int create_network_rule_bw(const cJSON* array, qellib_network_policy* policy, uint8_t direction,
                           int32_t* index);

// The readers of the load pass under a runtime directory root: the security
// profile of type 1 (policy.json) or 3 (rtpolicy.json), read whole, and the
// firewall (firewall.json). 0 when a record was appended (profile) / always
// 0 (firewall); 1 when the file could not be read.
int read_boxwarden_profile_at(const char* root, int policy_type);
int read_boxwarden_firewall_at(const char* root);

}  // namespace qel
