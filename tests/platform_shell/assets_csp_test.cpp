/*
 * Checks two parts of the shell: lookup of assets stored Brotli-compressed, and the
 * Content-Security-Policy text built for a page. The asset test compresses known texts with the
 * helper below, builds a set over them with global and per-page hashes, and compares what comes
 * back with the plain text. The policy test compares whole strings, so the order of sources and
 * the spacing count as well.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/assets.h"
#include "platform/shell/csp.h"

namespace hx::shell {
namespace {

// The buffer starts at the encoder's upper bound plus slack. size goes in as that capacity and
// comes back as the bytes written, so the resize must follow the call.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Assets, LooksUpExactKeysAndDecodesEveryTime) {
  const std::string page = "<!doctype html><title>x</title>" + std::string(100000, 'a');
  auto page_z = brotli(page);
  auto js_z = brotli("console.log(1)");
  // These bytes must fail to decode: get returns nothing for them, yet the entry still counts in
  // entries().
  const std::vector<std::uint8_t> broken = {0x1b, 0xff, 0x00, 0x42};
  const AssetEntry table[] = {{"/index.html", page_z}, {"/assets/app.js", js_z}, {"/broken.bin", broken}};
  const CspHash global[] = {{CspHashKind::Script, "'sha256-global'"}};
  const CspHash index_hashes[] = {{CspHashKind::Script, "'sha256-page'"}};
  const PageHashes pages[] = {{"/index.html", index_hashes}};
  AssetSet set(table, global, pages);

  auto a = set.get("/index.html");
  auto b = set.get("/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(text_of(*a), page);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());  // two separate buffers
  EXPECT_EQ(text_of(*set.get("/assets/app.js")), "console.log(1)");
  // Each key is one step away from a real one: no leading slash, other case, a trailing slash, a
  // missing extension. None may be normalised into a hit.
  for (const char* missing : {"index.html", "/INDEX.HTML", "/index.html/", "/", "", "/assets/app"})
    EXPECT_FALSE(set.get(missing)) << missing;
  EXPECT_FALSE(set.get("/broken.bin"));

  ASSERT_EQ(set.entries().size(), 3u);
  EXPECT_EQ(set.entries()[0].key, "/index.html");
  EXPECT_EQ(set.entries()[2].key, "/broken.bin");

  auto index = set.page_hashes("/index.html");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].text, "'sha256-global'");
  EXPECT_EQ(index[1].text, "'sha256-page'");
  // A page without an entry of its own still gets the one global hash; /index.html above gets 1 +
  // 1 = 2, the global one first.
  EXPECT_EQ(set.page_hashes("/other.html").size(), 1u);
}

TEST(Assets, MimeTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"}, {"/a/b.js", "text/javascript"},  {"/s.css", "text/css"},
      {"/f.woff2", "font/woff2"},   {"/m.wasm", "application/wasm"}, {"/noext", "application/octet-stream"},
      {"/i.svg", "image/svg+xml"},
  };
  for (auto [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

TEST(Csp, AddsHashesAndNoncesToTheirDirectivesOnly) {
  const std::vector<CspHash> hashes = {
      {CspHashKind::Script, "'sha256-A'"}, {CspHashKind::Style, "'sha256-B'"}, {CspHashKind::Script, "'sha256-C'"}};
  // A and C keep their list order in script-src, B goes to style-src, and the nonce comes last in
  // both.
  EXPECT_EQ(policy_for_page("default-src 'self'; script-src 'self'; style-src 'self'; img-src data:", hashes, "N"),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-C' 'nonce-N'; "
            "style-src 'self' 'sha256-B' 'nonce-N'; img-src data:");
  // style-src-elem is a directive of its own, and a policy without
  // script-src gets no script hashes.
  EXPECT_EQ(policy_for_page("default-src 'self'; style-src-elem 'self'", hashes, ""),
            "default-src 'self'; style-src-elem 'self'");
  std::string n1 = random_nonce(), n2 = random_nonce();
  EXPECT_EQ(n1.size(), 24u);
  EXPECT_NE(n1, n2);
}

}  // namespace
}  // namespace hx::shell
