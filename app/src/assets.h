// The application's configuration and its embedded web assets.
//
// The web interface is built into the binary: the build compresses every file
// of the interface's output folder with Brotli into a table keyed by the
// file's absolute path ("/index.html", "/assets/index-<hash>.js", ...), with
// its MIME type and the SHA-256 hash of the script bundle
// (tools/asset_pack.cpp writes the table). The shell's URI scheme and the test
// host serve pages from it; a path that is not in the table is answered with
// "/index.html", so every client-side route loads the page. Nothing is read
// from disk or fetched from a network at run time.
//
// Pages are served with a content-security policy that allows only the
// application's own scripts, styles, images, fonts and connections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command_args.h"

namespace halden::app {

struct Asset {
  std::string_view path;  // absolute: "/index.html"
  std::string_view mime;  // "text/html; charset=utf-8"
  const unsigned char* data;  // the Brotli-compressed bytes
  std::size_t size;           // compressed size
  std::size_t original_size;  // size of the file itself
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-<base64 of the SHA-256 of the script bundle>'" (53 characters).
  std::string_view script_hash;
};

// The table built into this program (generated at build time).
const AssetTable& embedded_assets();

// The asset for a request path: the query and fragment are dropped, "" and
// "/" mean "/index.html", and a path not in the table is answered with
// "/index.html". Null only when the table has no "/index.html".
const Asset* find_asset(const AssetTable& table, std::string_view request_path);
// The file's bytes, decompressed.
CmdResult<std::string> asset_bytes(const Asset& asset);

// The MIME type of a file by its extension ("application/octet-stream" for an
// unknown one).
std::string_view mime_type_for(std::string_view path);

// ---- the configuration ----------------------------------------------------------

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Halden";
  std::string_view start_page = "index.html";
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
};

struct AppContext {
  std::string_view product_name = "Halden";
  std::string_view version = "0.3.0";
  int version_major = 0, version_minor = 3, version_patch = 0;
  std::string_view identifier = "io.halden.Halden";
  WindowConfig window;
  // 32 x 32 pixels, 8-bit RGBA, every pixel opaque #4C6EF5.
  std::array<std::uint8_t, 32 * 32 * 4> window_icon{};
  std::array<std::string_view, 5> packaging_icons = {
      "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
      "icons/icon.ico"};
  const AssetTable* assets = nullptr;
  std::string_view script_hash;
  // The Content-Security-Policy header of every page.
  std::string content_security_policy;
};

// Assembles the configuration from constants and the asset table.
AppContext build_app_context(const AssetTable& assets);

}  // namespace halden::app
