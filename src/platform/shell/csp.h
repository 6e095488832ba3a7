#pragma once
// Adding sources to a content-security policy text of the form
// "name source source; name source; ..." before a page is served.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/assets.h"

namespace hx::shell {

// The policy with each script hash appended to "script-src" and each style
// hash to "style-src" (only where the policy has that directive), and, when
// `nonce` is not empty, "'nonce-<nonce>'" appended to both.
std::string policy_for_page(std::string_view policy, const std::vector<CspHash>& hashes, std::string_view nonce);

// A fresh random nonce (16 bytes, Base64).
std::string random_nonce();

}  // namespace hx::shell
