// Failures as the host describes them: one description, and the steps that
// led to it as context, the innermost last ("request 3 of 27 bytes: Expecting
// value: line 1 column 1").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace failure {

// A missing key, described as the key in single quotes ('url').
class MissingKey : public std::runtime_error {
 public:
  explicit MissingKey(std::string_view key);
};

// The key in single quotes, as every missing key is described.
std::string quoted_key(std::string_view key);

// A step that a failure passed through, wrapped around it with
// std::throw_with_nested.
class Step : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Described {
  std::string description;  // the innermost failure's own text
  std::string details;      // every step, then the description, joined by ": "
};

// Walks the failures nested in `failure`, taking each text while it is at
// hand (a rethrown failure may be a copy).
Described describe(const std::exception& failure);

}  // namespace failure
