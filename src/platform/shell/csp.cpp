/*
 * Rewrites a content-security policy for one page and makes the nonce text that can go into it.
 * The policy is split at semicolons, trimmed, extended where a directive takes scripts or styles,
 * and joined again in its original order.
 */
#include "platform/shell/csp.h"

#include <random>

namespace hx::shell {

std::string policy_for_page(std::string_view policy, const std::vector<CspHash>& hashes, std::string_view nonce) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view directive =
        policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      std::string d(directive);
      // The whole first word is compared, so "script-src-elem" is not taken for "script-src".
      std::string_view name = directive.substr(0, directive.find(' '));
      CspHashKind kind = CspHashKind::Script;
      bool extend = false;
      if (name == "script-src")
        extend = true;
      else if (name == "style-src")
        extend = true, kind = CspHashKind::Style;
      if (extend) {
        for (const auto& h : hashes)
          if (h.kind == kind) d += " " + std::string(h.text);
        if (!nonce.empty()) d += " 'nonce-" + std::string(nonce) + "'";
      }
      // Empty directives never get here, so "a;; b;" comes out as "a; b".
      if (!first) out += "; ";
      out += d;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string random_nonce() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device rd;
  unsigned char bytes[18];
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  std::string out;
  // Three bytes become four characters of six bits each; 18 bytes divide evenly, giving 24
  // characters and no '=' padding.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

}  // namespace hx::shell
