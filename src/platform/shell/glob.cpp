/*
 * Compiles a wildcard pattern into tokens and matches whole texts against them. compile handles
 * stars, question marks, backslash escapes and bracket classes, and returns an error for a
 * malformed pattern. matches starts match_from at the first token; it walks tokens and text
 * together and calls itself where a star leaves a choice. No character is special in the text, so
 * '*' and '?' also match '/'.
 */
#include "platform/shell/glob.h"

#include <fmt/format.h>

namespace hx::shell {

Result<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    Token t{Token::Literal};
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (!g.tokens_.empty() && g.tokens_.back().kind == Token::AnyRun) continue;
      t.kind = Token::AnyRun;
    } else if (c == '?') {
      t.kind = Token::AnyOne;
    } else if (c == '\\') {
      if (i + 1 >= pattern.size())
        return fail(fmt::format("Pattern syntax error near position {}: incomplete escape sequence", i));
      // Stored as a literal, so an escaped star or bracket loses its special meaning.
      t.literal = pattern[++i];
    } else if (c == '[') {
      std::size_t start = i;
      std::size_t j = i + 1;
      t.kind = Token::Class;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < pattern.size()) {
        char a = pattern[j];
        // A ']' in first place is a member of the class: "[]a]" matches ']' or 'a'.
        if (a == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A hyphen right before the closing bracket forms no range, so "[a-]" matches 'a' or '-'.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          char b = pattern[j + 2];
          if (b < a) return fail(fmt::format("Pattern syntax error near position {}: invalid range pattern", j));
          t.ranges.emplace_back(a, b);
          j += 3;
        } else {
          t.ranges.emplace_back(a, a);
          ++j;
        }
      }
      if (!closed) return fail(fmt::format("Pattern syntax error near position {}: invalid range pattern", start));
      // Leaves `i` on the closing bracket; the loop's own increment steps past it.
      i = j;
    } else {
      t.literal = c;
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

bool Glob::match_from(std::size_t token, std::string_view text) const {
  while (token < tokens_.size()) {
    const Token& t = tokens_[token];
    if (t.kind == Token::AnyRun) {
      if (token + 1 == tokens_.size()) return true;
      // Tries the shortest run first, including an empty one: for "*b" on "ab", skipping 0 fails
      // and skipping 1 succeeds. `<=` also lets the star take the whole text.
      for (std::size_t skip = 0; skip <= text.size(); ++skip)
        if (match_from(token + 1, text.substr(skip))) return true;
      return false;
    }
    if (text.empty()) return false;
    char c = text.front();
    switch (t.kind) {
      case Token::Literal:
        if (c != t.literal) return false;
        break;
      case Token::AnyOne: break;
      case Token::Class: {
        bool in = false;
        for (auto [a, b] : t.ranges)
          if (c >= a && c <= b) in = true;
        // Fails when a plain class lacks the character or a negated one contains it.
        if (in == t.negated) return false;
        break;
      }
      case Token::AnyRun: break;
    }
    text.remove_prefix(1);
    ++token;
  }
  // With the tokens used up, leftover text means no match: "a" does not match "ab".
  return text.empty();
}

bool Glob::matches(std::string_view text) const { return match_from(0, text); }

}  // namespace hx::shell
