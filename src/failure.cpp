/*
 * Flattens a chain of nested exceptions into text, rethrowing one level at a time from the
 * outermost inwards.
 */
#include "failure.h"

#include <exception>
#include <vector>

namespace failure {

std::string quoted_key(std::string_view key) {
  std::string text;
  text.reserve(key.size() + 2);
  text.append(1, '\'').append(key).append(1, '\'');
  return text;
}

MissingKey::MissingKey(std::string_view key) : std::runtime_error(quoted_key(key)) {}

namespace {

// The failure nested in `e`, if any.
std::exception_ptr nested_in(const std::exception& e) {
  try {
    // Returns normally when nothing is nested, which leads to the null result below.
    std::rethrow_if_nested(e);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

Described describe(const std::exception& outer) {
  std::vector<std::string> steps{outer.what()};
  for (std::exception_ptr next = nested_in(outer); next;) {
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& e) {
      steps.emplace_back(e.what());
      next = nested_in(e);
    } catch (...) {
      steps.emplace_back("unknown failure");
      // Nesting is followed through std::exception alone, so another type ends the walk.
      next = nullptr;
    }
  }
  Described d;
  // The outer text is always present, so a lone failure "x" gives "x" for both fields.
  d.description = steps.back();
  for (const std::string& step : steps) {
    if (!d.details.empty()) d.details += ": ";
    d.details += step;
  }
  return d;
}

}  // namespace failure
