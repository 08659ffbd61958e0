#include "bench/generate.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace bench {
namespace {

// splitmix64: tiny, fast and identical on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

constexpr const char* kFirst[] = {"Ada", "Björn", "Chloé", "Dmitri", "Eve", "François", "Grace",
                                  "Hiro", "Inès", "José", "Kai", "Lena", "Mårten", "Noor", "Zoë"};
constexpr const char* kLast[] = {"Lovelace", "Hopper", "Müller", "O'Brien", "Nakamura", "García",
                                 "Kowalski", "Nguyen", "Smith", "Øvergaard", "Dubois", "Rossi"};
constexpr const char* kWords[] = {"alpha", "beta", "gamma", "delta", "service", "request", "timeout",
                                  "cache", "index", "query", "window", "latency", "retry", "shard",
                                  "payload", "token", "region", "budget", "metric", "event"};
constexpr const char* kTags[] = {"new", "vip", "beta-tester", "eu", "us", "apac", "churn-risk",
                                 "enterprise", "trial", "internal"};
constexpr const char* kStatus[] = {"active", "pending", "suspended", "closed"};
constexpr const char* kCities[] = {"Berlin", "São Paulo", "Kraków", "Tōkyō", "Montréal", "Cairo",
                                   "Reykjavík", "Zürich", "Lagos", "Seattle"};

template <std::size_t N>
const char* pick(Rng& r, const char* const (&list)[N]) {
  return list[r.below(N)];
}

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  void key(std::string_view k) {
    sep();
    out_ += '"';
    out_ += k;
    out_ += pretty_ ? "\": " : "\":";
  }
  void element() { sep(); }
  void raw(std::string_view v) { out_ += v; }
  void str(std::string_view v) {
    out_ += '"';
    out_ += v;  // callers pass text that is already escaped
    out_ += '"';
  }
  void integer(std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void decimal(std::int64_t whole, unsigned frac, int frac_digits) {
    integer(whole);
    out_ += '.';
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, frac);
    for (int pad = frac_digits - static_cast<int>(res.ptr - buf); pad > 0; --pad) out_ += '0';
    out_.append(buf, res.ptr);
  }
  std::string& out() { return out_; }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool pretty_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

// Free text with the usual escapes mixed in.
void sentence(Rng& r, std::string& s, int words) {
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += pick(r, kWords);
    switch (r.below(40)) {
      case 0: s += " \\\"quoted\\\""; break;
      case 1: s += "\\n"; break;
      case 2: s += "\\tend"; break;
      case 3: s += " caf\\u00e9"; break;
      case 4: s += " \\ud83d\\ude00"; break;
      case 5: s += " C:\\\\temp"; break;
      case 6: s += " naïve"; break;
      default: break;
    }
  }
}

void record(Rng& r, Writer& w, std::uint64_t id) {
  std::string s;
  w.open('{');
  w.key("id");
  w.integer(static_cast<std::int64_t>(id));
  w.key("uuid");
  {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(r.next()),
                  r.below(0x10000), r.below(0x1000), 0x8000 | r.below(0x4000),
                  static_cast<unsigned long long>(r.next() & 0xFFFFFFFFFFFFull));
    w.str(buf);
  }
  w.key("name");
  s = pick(r, kFirst);
  s += ' ';
  s += pick(r, kLast);
  w.str(s);
  w.key("email");
  s = "user";
  s += std::to_string(id);
  s += "@example.com";
  w.str(s);
  w.key("active");
  w.raw(r.chance(70) ? "true" : "false");
  w.key("status");
  w.str(pick(r, kStatus));
  w.key("score");
  w.decimal(static_cast<std::int64_t>(r.below(100)), r.below(1000), 3);
  w.key("balance");
  w.decimal(static_cast<std::int64_t>(r.below(2000000)) - 1000000, r.below(100), 2);
  w.key("ratio");
  w.integer(1 + r.below(9));
  w.raw(".");
  w.integer(r.below(1000));
  w.raw(r.chance(50) ? "e-5" : "E+2");
  w.key("created_at");
  {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-%02u-%02uT%02u:%02u:%02uZ", 1 + r.below(12), 1 + r.below(28),
                  r.below(24), r.below(60), r.below(60));
    w.str(buf);
  }
  w.key("manager_id");
  if (r.chance(30))
    w.raw("null");
  else
    w.integer(r.below(100000));
  w.key("address");
  w.open('{');
  w.key("street");
  s = std::to_string(1 + r.below(999));
  s += ' ';
  s += pick(r, kWords);
  s += " street";
  w.str(s);
  w.key("city");
  w.str(pick(r, kCities));
  w.key("geo");
  w.open('[');
  w.element();
  w.decimal(static_cast<std::int64_t>(r.below(180)) - 90, r.below(1000000), 6);
  w.element();
  w.decimal(static_cast<std::int64_t>(r.below(360)) - 180, r.below(1000000), 6);
  w.close(']');
  w.close('}');
  w.key("tags");
  w.open('[');
  for (std::uint32_t i = 0, n = r.below(5); i < n; ++i) {
    w.element();
    w.str(pick(r, kTags));
  }
  w.close(']');
  w.key("orders");
  w.open('[');
  for (std::uint32_t i = 0, n = r.below(4); i < n; ++i) {
    w.element();
    w.open('{');
    w.key("order_id");
    w.integer(static_cast<std::int64_t>(id * 10 + i));
    w.key("total");
    w.decimal(r.below(5000), r.below(100), 2);
    w.key("items");
    w.open('[');
    for (std::uint32_t j = 0, m = 1 + r.below(3); j < m; ++j) {
      w.element();
      w.open('{');
      w.key("sku");
      s = "SKU-";
      s += std::to_string(r.below(100000));
      w.str(s);
      w.key("qty");
      w.integer(1 + r.below(9));
      w.key("gift");
      w.raw(r.chance(10) ? "true" : "false");
      w.close('}');
    }
    w.close(']');
    w.close('}');
  }
  w.close(']');
  w.key("notes");
  s.clear();
  sentence(r, s, 4 + static_cast<int>(r.below(24)));
  w.str(s);
  w.key("meta");
  w.open('{');
  w.key("version");
  w.integer(r.below(10));
  w.key("flags");
  w.open('[');
  w.close(']');
  w.key("extra");
  w.open('{');
  w.close('}');
  w.close('}');
  w.close('}');
}

}  // namespace

std::string api_records_json(const RecordOptions& o) {
  std::string out;
  out.reserve(o.target_bytes + (64u << 10));
  Rng r(o.seed);
  Writer w(out, o.pretty);
  w.open('[');
  for (std::uint64_t id = 1; out.size() < o.target_bytes; ++id) {
    w.element();
    record(r, w, id);
  }
  w.close(']');
  out += '\n';
  return out;
}

std::string api_records_jsonl(const RecordOptions& o) {
  std::string out;
  out.reserve(o.target_bytes + (64u << 10));
  Rng r(o.seed);
  for (std::uint64_t id = 1; out.size() < o.target_bytes; ++id) {
    Writer w(out, false);
    record(r, w, id);
    out += '\n';
  }
  return out;
}

std::string deep_nesting_json(std::size_t depth, std::size_t indent) {
  std::string out;
  out.reserve(depth * (2 + 2 * (indent + 1)) + 32);
  for (std::size_t i = 0; i < depth; ++i) {
    out += '[';
    if (indent) {
      out += '\n';
      out.append(indent, ' ');
    }
  }
  out += "{\"leaf\":true}";
  for (std::size_t i = 0; i < depth; ++i) {
    if (indent) out += '\n';
    out += ']';
  }
  return out;
}

std::string flat_array_json(std::size_t target_bytes, std::uint64_t seed) {
  std::string out;
  out.reserve(target_bytes + 64);
  Rng r(seed);
  out += '[';
  char buf[32];
  for (bool first = true; out.size() < target_bytes; first = false) {
    if (!first) out += ',';
    switch (r.below(8)) {
      case 0: out += "true"; break;
      case 1: out += "null"; break;
      case 2: {
        out += "\"s";
        auto res = std::to_chars(buf, buf + sizeof buf, r.below(1000000));
        out.append(buf, res.ptr);
        out += '"';
        break;
      }
      case 3: {
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(r.next() >> 20) - (1ll << 43));
        out.append(buf, res.ptr);
        out += ".25";
        break;
      }
      default: {
        auto res = std::to_chars(buf, buf + sizeof buf, r.below(100000));
        out.append(buf, res.ptr);
      }
    }
  }
  out += "]";
  return out;
}

std::size_t size_from_env(const char* name, std::size_t default_mib) {
  const char* v = std::getenv(name);
  std::size_t mib = default_mib;
  if (v && *v) {
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && parsed > 0) mib = static_cast<std::size_t>(parsed);
  }
  return mib << 20;
}

std::string write_temp_file(std::string_view data, std::string_view file_name) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  path += '/';
  path += file_name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace bench
