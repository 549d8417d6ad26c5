// Fixtures shared by the tests of this folder: the context record restored
// after a test, and the parsing of one framed message.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/context.h"
#include "policy/state.h"

namespace qeltest {

// Restores the whole context record and the policy state at scope exit;
// fields set by a test point at literals or test-owned memory and are never
// freed.
struct ScopedContext {
  qel::Context saved = qel::g_ctx;
  qel::PolicyState saved_policy = qel::pstate();
  ~ScopedContext() {
    qel::g_ctx = saved;
    qel::pstate() = saved_policy;
  }
};

inline char* T(const char* s) { return const_cast<char*>(s); }

// The JSON payload of one framed message after its kind prefix: exactly one
// line of valid JSON; null (with a test failure) otherwise. Caller deletes.
inline cJSON* parse_message(const std::string& msg, const char* prefix) {
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  EXPECT_FALSE(msg.empty());
  if (msg.empty() || msg.rfind(prefix, 0) != 0) return nullptr;
  EXPECT_EQ(msg.back(), '\n');
  EXPECT_EQ(msg.find('\n'), msg.size() - 1) << "more than one line: " << msg;
  std::string body = msg.substr(strlen(prefix), msg.size() - strlen(prefix) - 1);
  cJSON* doc = cJSON_ParseWithLength(body.data(), body.size());
  EXPECT_NE(doc, nullptr) << body;
  return doc;
}

}  // namespace qeltest
