// Build-time generator of the embedded asset table.
//
//   asset_gen --out FILE.cpp --init-script FILE [--dist DIR] --fallback DIR
//
// Embeds every file under DIR (the built page) or, when DIR has no
// index.html, under the fallback folder; compresses each with Brotli, picks a
// seed for a collision-free slot table, hashes the shell's start-up script and
// every inline script of the HTML pages (SHA-256, base64) and writes one C++
// source.
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tconfig/asset_table.hpp"

namespace fs = std::filesystem;

namespace {

struct Sha256 {
  std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void block(const unsigned char* p) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 |
             std::uint32_t(p[4 * i + 2]) << 8 | std::uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }

  static std::array<unsigned char, 32> digest(std::string_view data) {
    Sha256 s;
    std::string m(data);
    std::uint64_t bits = std::uint64_t(data.size()) * 8;
    m.push_back(char(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    for (int i = 7; i >= 0; --i) m.push_back(char((bits >> (8 * i)) & 0xff));
    for (std::size_t off = 0; off < m.size(); off += 64)
      s.block(reinterpret_cast<const unsigned char*>(m.data() + off));
    std::array<unsigned char, 32> out{};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = (s.h[i] >> (24 - 8 * j)) & 0xff;
    return out;
  }
};

std::string base64(const unsigned char* p, std::size_t n) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= std::uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < n ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < n ? tbl[v & 63] : '=';
  }
  return out;
}

std::string csp_hash(std::string_view text) {
  auto d = Sha256::digest(text);
  return "'sha256-" + base64(d.data(), d.size()) + "'";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Contents of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string compress(const std::string& data) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = 16;
  std::string out(cap, '\0');
  std::size_t out_size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &out_size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

struct Asset {
  std::string path;
  std::string compressed;
  std::size_t served = 0;
  std::vector<std::string> hashes;
};

} // namespace

int main(int argc, char** argv) {
  fs::path out_path, init_script, dist, fallback;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--out") out_path = argv[i + 1];
    else if (a == "--init-script") init_script = argv[i + 1];
    else if (a == "--dist") dist = argv[i + 1];
    else if (a == "--fallback") fallback = argv[i + 1];
    else {
      std::cerr << "asset_gen: unknown option " << a << "\n";
      return 2;
    }
  }
  if (out_path.empty() || init_script.empty() || fallback.empty()) {
    std::cerr << "usage: asset_gen --out FILE --init-script FILE [--dist DIR] --fallback DIR\n";
    return 2;
  }
  try {
    fs::path root = (!dist.empty() && fs::is_regular_file(dist / "index.html")) ? dist : fallback;
    std::vector<Asset> assets;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      Asset a;
      a.path = "/" + fs::relative(e.path(), root).generic_string();
      std::string data = read_file(e.path());
      a.served = data.size();
      a.compressed = compress(data);
      std::string ext = lower(e.path().extension().string());
      if (ext == ".html" || ext == ".htm")
        for (const auto& s : inline_scripts(data)) a.hashes.push_back(csp_hash(s));
      assets.push_back(std::move(a));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.path < y.path; });

    std::size_t slots = 1;
    while (slots < assets.size() * 2) slots *= 2;
    std::uint64_t seed = 0;
    std::vector<std::int32_t> table;
    for (;; ++seed) {
      table.assign(slots, -1);
      bool ok = true;
      for (std::size_t i = 0; i < assets.size() && ok; ++i) {
        auto s = tconfig::asset_hash(assets[i].path, seed) & (slots - 1);
        if (table[s] >= 0) ok = false;
        else table[s] = static_cast<std::int32_t>(i);
      }
      if (ok) break;
      if (seed > 1000000) throw std::runtime_error("no perfect hash seed found");
    }

    std::string script = read_file(init_script);
    std::ostringstream o;
    o << "// Generated by asset_gen from " << root.generic_string() << ". Do not edit.\n";
    o << "#include \"tconfig/program_config.hpp\"\n\nnamespace tconfig {\nnamespace {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const Asset& a = assets[i];
      o << "// " << a.path << "\nconst unsigned char data_" << i << "[] = {";
      for (std::size_t j = 0; j < a.compressed.size(); ++j) {
        if (j % 20 == 0) o << "\n";
        o << unsigned(static_cast<unsigned char>(a.compressed[j])) << ",";
      }
      o << "};\n";
      o << "constexpr std::string_view hashes_" << i << "[] = {";
      for (const auto& h : a.hashes) o << cpp_string(h) << ",";
      o << (a.hashes.empty() ? "\"\"" : "") << "};\n";
    }
    o << "const AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const Asset& a = assets[i];
      o << "  {" << cpp_string(a.path) << ", data_" << i << ", " << a.compressed.size() << ", "
        << a.served << ", std::span<const std::string_view>(hashes_" << i << ", " << a.hashes.size()
        << ")},\n";
    }
    o << "};\nconst std::int32_t slots[] = {";
    for (auto s : table) o << s << ",";
    o << "};\nconstexpr char init_script[] = " << cpp_string(script) << ";\n";
    o << "constexpr AssetTable table(entries, slots, " << seed << "ull, "
      << cpp_string(csp_hash(script)) << ", std::string_view(init_script, sizeof init_script - 1));\n";
    o << "} // namespace\n\nconst AssetTable& embedded_assets() { return table; }\n";
    o << "} // namespace tconfig\n";

    std::string text = o.str();
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    std::ofstream(out_path, std::ios::binary) << text;
    std::cout << "asset_gen: " << assets.size() << " assets from " << root.generic_string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
