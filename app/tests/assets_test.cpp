// The embedded asset table and the application's configuration.
#include <openssl/evp.h>

#include <string>

#include "app_test_support.h"
#include "assets.h"

namespace halden::app {
namespace {

// Builds a script source in the form a content security policy uses: the SHA-256 digest in
// standard base64, quoted and prefixed with sha256-. A 32-byte digest encodes to 44 characters,
// ending in one '=' of padding, so the result has 8 + 44 + 1 = 53 characters. EVP_EncodeBlock also
// writes a NUL after the text; the 64-byte buffer has room for it, and the returned count n leaves
// it out.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// find_asset falls back to the page for every path that has no entry of its own, including the
// empty path, a query string, a fragment and a script that does not exist, so each of these yields
// the very pointer returned for /index.html.
TEST(AssetTable, ServesThePageForEveryUnknownPath) {
  const AssetTable& table = embedded_assets();
  const Asset* page = find_asset(table, "/index.html");
  ASSERT_NE(page, nullptr);
  for (std::string_view path : {"", "/", "/collections/users", "/index.html?token=abc", "/nope.js", "/#/x"}) {
    EXPECT_EQ(find_asset(table, path), page) << path;
  }
  auto html = asset_bytes(*page);
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
}

// The value of the attribute `name` in the first tag of `html` that holds
// `marker` ("" when there is none).
std::string attribute_of_tag(const std::string& html, std::string_view marker, std::string_view name) {
  // Walks each '<' in turn. The tag text runs up to but not including the next '>', or to the end
  // of the document when there is none. A tag that holds the marker but not the attribute is
  // skipped and the search goes on, and a value with no closing quote runs to the end of the tag.
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    std::string tag = html.substr(at, html.find('>', at) - at);
    if (tag.find(marker) == std::string::npos) continue;
    std::string key = std::string(name) + "=\"";
    auto v = tag.find(key);
    if (v == std::string::npos) continue;
    v += key.size();
    return tag.substr(v, tag.find('"', v) - v);
  }
  return "";
}

// The page loads its module script and style sheet from the table; the
// script hash is the module script's. Every entry decompresses to its size.
TEST(AssetTable, PageAssetsAndScriptHash) {
  const AssetTable& table = embedded_assets();
  std::string html = *asset_bytes(*find_asset(table, "/index.html"));
  // Every entry is checked, not only the page: its stored MIME type must equal what mime_type_for
  // derives from its path, and it must decompress to exactly original_size bytes.
  for (const Asset& a : table.assets) {
    EXPECT_EQ(a.mime, mime_type_for(a.path));
    auto bytes = asset_bytes(a);
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(bytes->size(), a.original_size);
  }
  auto exact = [&](const std::string& path) -> const Asset* {
    for (const Asset& a : table.assets) {
      if (a.path == path) return &a;
    }
    return nullptr;
  };
  std::string script = attribute_of_tag(html, "type=\"module\"", "src");
  std::string sheet = attribute_of_tag(html, "rel=\"stylesheet\"", "href");
  ASSERT_TRUE(script.starts_with("/assets/index-") && script.ends_with(".js")) << script;
  ASSERT_TRUE(sheet.starts_with("/assets/index-") && sheet.ends_with(".css")) << sheet;
  const Asset* bundle = exact(script);
  ASSERT_NE(bundle, nullptr) << script;
  ASSERT_NE(exact(sheet), nullptr) << sheet;
  EXPECT_EQ(bundle->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(exact(sheet)->mime, "text/css; charset=utf-8");
  // The table's hash must be that of the bundle the page actually loads, so a rebuilt bundle with
  // a stale hash fails here; 53 is the length worked out at sha256_source.
  EXPECT_EQ(table.script_hash, sha256_source(*asset_bytes(*bundle)));
  EXPECT_EQ(table.script_hash.size(), 53u);
}

TEST(AssetTable, DamagedDataIsAnError) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00};
  // Four bytes that do not decompress, with a claimed size of 10; the error names the asset's
  // path.
  Asset damaged{"/x.js", "text/javascript", junk, sizeof junk, 10};
  auto r = asset_bytes(damaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset /x.js: damaged compressed data");
}

TEST(AssetTable, MimeTypes) {
  // Extensions match without regard to case (.CSS), and only in the last path segment, so
  // /dir.js/file has no extension and gets application/octet-stream.
  EXPECT_EQ(mime_type_for("/assets/index-Ab12.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/f.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/w.wasm"), "application/wasm");
  EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/dir.js/file"), "application/octet-stream");
}

TEST(AppContext, ValuesWindowIconAndPolicy) {
  AppContext ctx = build_app_context(embedded_assets());
  EXPECT_EQ(ctx.product_name, "Halden");
  EXPECT_EQ(ctx.version, "0.3.0");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Halden");
  EXPECT_EQ(ctx.window.width, 1200);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_EQ(ctx.window.min_width, 900);
  EXPECT_EQ(ctx.window.min_height, 600);
  // 4096 bytes, checked in steps of four: 1024 groups, each with the same four byte values.
  ASSERT_EQ(ctx.window_icon.size(), 4096u);
  for (std::size_t i = 0; i < ctx.window_icon.size(); i += 4) {
    ASSERT_EQ(ctx.window_icon[i], 0x4C);
    ASSERT_EQ(ctx.window_icon[i + 1], 0x6E);
    ASSERT_EQ(ctx.window_icon[i + 2], 0xF5);
    ASSERT_EQ(ctx.window_icon[i + 3], 0xFF);
  }
  EXPECT_EQ(ctx.script_hash, embedded_assets().script_hash);
  const std::string& csp = ctx.content_security_policy;
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
  // None of these may appear anywhere in the policy: no eval, no whole-scheme http: or https:
  // sources and no wildcard.
  for (std::string_view banned : {"unsafe-eval", "http:", "https:", "*"}) {
    EXPECT_EQ(csp.find(banned), std::string::npos) << banned;
  }
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace halden::app
