/*
 * Serves the embedded interface files from the asset table and builds the window configuration. A
 * request path is matched against the table with a fallback page, the matched asset's Brotli bytes
 * are inflated into a buffer of the recorded size, and a file's MIME type is chosen by its
 * extension; the context keeps a pointer to the table and puts its script hash into the page
 * policy.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace halden::app {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  // Everything from the first "?" or "#" on is dropped, so "/app?x=1#top" looks up "/app".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* page = nullptr;
  // One pass does both jobs: an exact match returns at once (the first of any duplicates), and
  // "/index.html" is remembered on the way as the fallback.
  for (const Asset& a : table.assets) {
    if (a.path == path) return &a;
    if (a.path == "/index.html") page = &a;
  }
  return page;
}

CmdResult<std::string> asset_bytes(const Asset& asset) {
  // The output is sized to the recorded original size, and the decoder is told that capacity; data
  // that would inflate past it fails instead of growing the string.
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // A successful decode that yields fewer bytes than recorded is treated as damage too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) {
    return std::unexpected(text_concat("asset ", asset.path, ": damaged compressed data"));
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".map", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".woff2", "font/woff2"},
      {".woff", "font/woff"},                  {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  // The extension is taken from the last path segment only, so "/v1.2/readme" has none and falls
  // through to the default.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension runs from the last dot ("x.tar.gz" gives ".gz") and is lowered in ASCII, so
    // ".PNG" matches ".png".
    std::string ext(name.substr(dot));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const Type& t : kTypes) {
      if (t.ext == ext) return t.mime;
    }
  }
  return "application/octet-stream";
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  // Four bytes per pixel, one RGBA pixel per step: 1024 pixels fill the 4096-byte array.
  for (std::size_t i = 0; i < ctx.window_icon.size(); i += 4) {
    ctx.window_icon[i] = 0x4C;
    ctx.window_icon[i + 1] = 0x6E;
    ctx.window_icon[i + 2] = 0xF5;
    ctx.window_icon[i + 3] = 0xFF;
  }
  ctx.assets = &assets;
  ctx.script_hash = assets.script_hash;
  // Only the application's own files: the code editor is bundled, never
  // fetched. Styles allow inline rules because the editor and the interface
  // set styles from script; scripts never run inline.
  ctx.content_security_policy = text_concat(
      "default-src 'self'; script-src 'self' ", assets.script_hash,
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
      "connect-src 'self'; media-src 'self' blob:; frame-src 'self'; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  return ctx;
}

}  // namespace halden::app
