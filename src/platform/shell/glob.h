#pragma once
// Glob patterns for window labels and URL scopes. A pattern is compiled once
// and then matched against whole texts, case-sensitively:
//   *       any run of characters, "/" included
//   ?       any one character
//   [abc]   one of the listed characters; [a-z] ranges; [!a] or [^a] negation
//   \c      the character c itself
// Compiling fails on an unclosed class or a pattern that ends in "\"; the
// error names the position (in bytes from 0) and the fault.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hx::shell {

class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Class } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  bool match_from(std::size_t token, std::string_view text) const;
  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace hx::shell
