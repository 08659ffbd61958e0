/*
 * Builds benchmark JSON text in memory from a splitmix64 generator, so a seed fixes every byte.
 * The API records and the small documents go through Writer, which tracks nesting depth and
 * whether the current container is still empty, so it knows where commas, newlines and indentation
 * go. The look-alike generators instead append literal fragments and numbers straight to the
 * string, with indent() for their fixed layouts. The size-driven generators test the output length
 * only before each record, point or value, so they finish a little past the target and reserve
 * slack for that. Two helpers read a MiB size from the environment and write a buffer to a
 * temporary file.
 */
#include "bench/generate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace bench {
namespace {

// splitmix64: tiny, fast and identical on every platform.
class Rng {
 public:
  // The seed is the starting state, so equal seeds give equal sequences; each generator builds its
  // own Rng, so one output never depends on another.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // Each call advances the state by a fixed increment and mixes the new state with xor-shifts and
  // multiplies; the state itself stays a plain counter.
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Reduces a full 64-bit draw modulo n, giving a value in [0, n); callers pass a nonzero n.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  // True for `percent` of the 100 equally likely results of below(100): chance(70) is true when
  // the draw is 0 to 69.
  bool chance(std::uint32_t percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

// The pools hold non-ASCII UTF-8 written directly, so the output carries multi-byte characters
// without escapes; the apostrophe needs no JSON escape.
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

// Takes the pool size from the array type, so a pool can grow without other changes; each call
// consumes one draw.
template <std::size_t N>
const char* pick(Rng& r, const char* const (&list)[N]) {
  return list[r.below(N)];
}

// Streams JSON into a string owned by the caller, which must outlive the Writer. Every value
// inside a container must be preceded by key() in objects or element() in arrays, and each open()
// must be matched by close().
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // A new container is empty, so its first key or element gets no comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // Depth drops before the newline, so the closing bracket lines up with the parent's members; an
  // empty container gets no newline and prints as [] or {}. Setting first_ afterwards marks the
  // parent as having a member, so the next sibling gets a comma.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  // The key is copied verbatim, so it must not need escaping; pretty mode adds a space after the
  // colon.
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
  // 24 bytes hold any int64 in decimal, which takes at most 20 characters.
  void integer(std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  // Pads `frac` with leading zeros to `frac_digits`: decimal(42, 7, 3) writes 42.007. Callers keep
  // frac below 10 to the power frac_digits, so no digits are cut.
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
  // Runs before every key or element: a comma unless this is the container's first member, then
  // the pretty line break.
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  // Indents two spaces per open container; compact mode writes nothing.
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

// Draws from `r` in a fixed order, so adding, moving or removing a field changes every later value
// for the same seed. `s` is reassigned before each use, and notes clears it first because
// sentence() appends.
void record(Rng& r, Writer& w, std::uint64_t id) {
  std::string s;
  w.open('{');
  w.key("id");
  w.integer(static_cast<std::int64_t>(id));
  w.key("uuid");
  {
    char buf[40];
    // Laid out like a version 4 UUID: the third group starts with a literal 4 and the fourth is
    // 0x8000 | below(0x4000), so it lies in 8000 to bfff. The 36 characters fit the 40-byte
    // buffer.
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
  // Built from the id, so every email is distinct, while names can repeat.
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
  // Whole part -1000000 to 999999 with two fraction digits: draws 250 and 5 give -999750.05.
  w.decimal(static_cast<std::int64_t>(r.below(2000000)) - 1000000, r.below(100), 2);
  w.key("ratio");
  // Written in pieces as a mantissa and a fixed exponent suffix; the fraction is not zero-padded,
  // so draws 3 and 7 with the e-5 branch give 4.7e-5.
  w.integer(1 + r.below(9));
  w.raw(".");
  w.integer(r.below(1000));
  w.raw(r.chance(50) ? "e-5" : "E+2");
  w.key("created_at");
  {
    char buf[32];
    // Day stops at 28, so every month and day pair is a real calendar day.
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
  // Whole part -90 to 89 with six fraction digits; the next value uses -180 to 179.
  w.decimal(static_cast<std::int64_t>(r.below(180)) - 90, r.below(1000000), 6);
  w.element();
  w.decimal(static_cast<std::int64_t>(r.below(360)) - 180, r.below(1000000), 6);
  w.close(']');
  w.close('}');
  w.key("tags");
  w.open('[');
  // n is drawn once as the loop starts, giving zero to four tags; with zero, close() prints [].
  for (std::uint32_t i = 0, n = r.below(5); i < n; ++i) {
    w.element();
    w.str(pick(r, kTags));
  }
  w.close(']');
  w.key("orders");
  w.open('[');
  // Zero to three orders; because i stays below 10, the order id id * 10 + i never repeats across
  // records.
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
  // An empty array and an empty object end every record, so parsers meet both empty container
  // kinds.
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

// Records are added while the output is shorter than the target, so it overshoots by up to one
// record, which the 64 KiB reserve absorbs. A target of 0 gives [] and a newline, since closing an
// empty container writes no line break.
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

// Each line gets a fresh compact Writer at depth 0, so only the LF separates records. Record draws
// do not depend on layout, so with the same seed each id has the same content as in
// api_records_json. A target of 0 gives an empty string.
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

// With a nonzero `indent`, each opening bracket is followed by a newline and exactly `indent`
// spaces, the same count at every level, and each closing bracket gets its own line with no
// spaces. Depth 2 with indent 1 gives [, newline, space, [, newline, space, the leaf, newline, ],
// newline, ]. Depth 0 gives the bare object.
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

// Each of eight equal draws picks a shape: true, null, a string of s and up to six digits, or a
// decimal, one in eight each, and an integer below 100000 four times in eight.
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
        // A draw shifted right by 20 keeps 44 bits; subtracting 2^43 centres it, giving [-2^43,
        // 2^43) before the fixed .25.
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

// ---- look-alikes of the usual parser benchmark files (same shapes, made
// here: no outside data)

namespace {

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A decimal with `digits` digits after the point, e.g. -65.613616999999977.
void append_fixed(std::string& out, Rng& r, std::int64_t whole_range, int digits) {
  // Whole part is uniform in [-whole_range, whole_range - 1], so 140 gives -140 to 139. The
  // fraction draw is below 10^18; it is zero-padded on the left when shorter than `digits` and cut
  // to its first `digits` digits when longer, so exactly `digits` digits follow the point.
  std::int64_t whole = static_cast<std::int64_t>(r.below(static_cast<std::uint32_t>(2 * whole_range))) - whole_range;
  append_int(out, whole);
  out += '.';
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, r.next() % 1000000000000000000ull);
  int len = static_cast<int>(res.ptr - buf);
  for (int pad = digits - len; pad > 0; --pad) out += '0';
  out.append(buf, std::min(res.ptr, buf + digits));
}

// Raw UTF-8 words and words already in JSON-escaped form, written between quotes with no further
// escaping.
constexpr const char* kCjk[] = {"こんにちは", "東京", "ありがとう", "天気", "今日は", "猫", "音楽", "ニュース"};
constexpr const char* kEscaped[] = {"\\u3053\\u3093\\u306b\\u3061\\u306f", "\\u6771\\u4eac", "\\ud83d\\ude00",
                                    "RT @user: ", "http:\\/\\/t.co\\/abc", "\\n"};

// Starts a new line indented by level * width spaces; the look-alikes call it instead of tracking
// depth.
void indent(std::string& out, int level, int width) {
  out += '\n';
  out.append(static_cast<std::size_t>(level * width), ' ');
}

}  // namespace

// Statuses are literal fragments with the one-space-per-level layout written into the strings, so
// a new field must copy that indentation by hand. The size check runs before each status, and the
// search metadata follows the loop.
std::string twitter_like_json(std::size_t target_bytes, std::uint64_t seed) {
  // {"statuses":[tweet, ...],"search_metadata":{...}}, indented by one
  // space per level; strings full of \u escapes and UTF-8 text.
  std::string out;
  out.reserve(target_bytes + (64u << 10));
  Rng r(seed);
  out += "{\n \"statuses\": [";
  // Writes one quoted string of `words` words, each from the raw UTF-8, escaped or plain pool with
  // equal odds; it shares `r` and `out` with the loop.
  auto text = [&](int words) {
    out += '"';
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      switch (r.below(3)) {
        case 0: out += pick(r, kCjk); break;
        case 1: out += pick(r, kEscaped); break;
        default: out += pick(r, kWords);
      }
    }
    out += '"';
  };
  for (bool first = true; out.size() < target_bytes; first = false) {
    if (!first) out += ',';
    // The same number is written as id and, quoted, as id_str.
    const std::int64_t id = 505874924095815681ll + static_cast<std::int64_t>(r.below(1000000000));
    out += "\n  {\n   \"metadata\": {\n    \"result_type\": \"recent\",\n    \"iso_language_code\": \"ja\"\n   },";
    out += "\n   \"created_at\": \"Sun Aug 31 00:29:15 +0000 2014\",\n   \"id\": ";
    append_int(out, id);
    out += ",\n   \"id_str\": \"";
    append_int(out, id);
    out += "\",\n   \"text\": ";
    text(4 + static_cast<int>(r.below(12)));
    out += ",\n   \"source\": \"<a href=\\\"https:\\/\\/mobile.twitter.com\\\" rel=\\\"nofollow\\\">Mobile Web<\\/a>\",";
    out += "\n   \"truncated\": false,\n   \"in_reply_to_status_id\": null,\n   \"in_reply_to_user_id\": ";
    if (r.chance(30)) append_int(out, r.below(2000000000)); else out += "null";
    out += ",\n   \"user\": {\n    \"id\": ";
    append_int(out, r.below(2000000000));
    out += ",\n    \"name\": ";
    text(1 + static_cast<int>(r.below(2)));
    out += ",\n    \"screen_name\": \"user_";
    append_int(out, r.below(100000));
    out += "\",\n    \"location\": ";
    text(1);
    out += ",\n    \"description\": ";
    text(3 + static_cast<int>(r.below(10)));
    out += ",\n    \"url\": null,\n    \"entities\": {\n     \"description\": {\n      \"urls\": []\n     }\n    },";
    out += "\n    \"protected\": false,\n    \"followers_count\": ";
    append_int(out, r.below(100000));
    out += ",\n    \"friends_count\": ";
    append_int(out, r.below(10000));
    out += ",\n    \"favourites_count\": ";
    append_int(out, r.below(10000));
    out += ",\n    \"utc_offset\": null,\n    \"time_zone\": null,\n    \"geo_enabled\": ";
    out += r.chance(50) ? "true" : "false";
    out += ",\n    \"verified\": false,\n    \"statuses_count\": ";
    append_int(out, r.below(500000));
    out += ",\n    \"lang\": \"ja\",\n    \"profile_background_color\": \"C0DEED\",";
    out += "\n    \"profile_image_url\": \"http:\\/\\/pbs.twimg.com\\/profile_images\\/";
    append_int(out, r.below(1000000000));
    out += "\\/normal.jpeg\",\n    \"default_profile\": true\n   },\n   \"geo\": null,\n   \"coordinates\": null,";
    out += "\n   \"place\": null,\n   \"contributors\": null,\n   \"retweet_count\": ";
    append_int(out, r.below(1000));
    out += ",\n   \"favorite_count\": ";
    append_int(out, r.below(1000));
    out += ",\n   \"entities\": {\n    \"hashtags\": [],\n    \"symbols\": [],\n    \"urls\": [],\n    \"user_mentions\": [";
    // Zero to two mentions. With none the array closes at once as []; otherwise the bracket goes
    // on its own line, hence the two endings below.
    const int mentions = static_cast<int>(r.below(3));
    for (int m = 0; m < mentions; ++m) {
      out += m ? ",\n     {" : "\n     {";
      out += "\n      \"screen_name\": \"friend_";
      append_int(out, r.below(100000));
      out += "\",\n      \"name\": ";
      text(1);
      out += ",\n      \"id\": ";
      append_int(out, r.below(2000000000));
      out += ",\n      \"indices\": [\n       3,\n       ";
      append_int(out, 4 + r.below(12));
      out += "\n      ]\n     }";
    }
    out += mentions ? "\n    ]\n   },\n   \"favorited\": false,\n   \"retweeted\": false,\n   \"lang\": \"ja\"\n  }"
                    : "]\n   },\n   \"favorited\": false,\n   \"retweeted\": false,\n   \"lang\": \"ja\"\n  }";
  }
  out += "\n ],\n \"search_metadata\": {\n  \"completed_in\": 0.087,\n  \"max_id\": 505874924095815681,";
  out += "\n  \"query\": \"%E4%B8%80\",\n  \"count\": 100\n }\n}";
  return out;
}

// Writes 17 fixed area names, then events until the output reaches a third of the target, then
// performances until the target. Area ids are 205705993 plus 0 to 16, and each performance's
// areaId is drawn from that same range, so it names an existing area.
std::string citm_like_json(std::size_t target_bytes, std::uint64_t seed) {
  // {"areaNames":{...},"events":{"id":{...}},"performances":[...]}: ids as
  // member names, many integers, nulls and small arrays; four-space
  // indentation.
  std::string out;
  out.reserve(target_bytes + (64u << 10));
  Rng r(seed);
  const int w = 4;
  out += "{";
  indent(out, 1, w);
  out += "\"areaNames\": {";
  for (int i = 0; i < 17; ++i) {
    if (i) out += ',';
    indent(out, 2, w);
    out += '"';
    append_int(out, 205705993 + i);
    out += "\": \"";
    out += pick(r, kCities);
    out += " sc\\u00e8ne\"";
  }
  indent(out, 1, w);
  out += "},";
  indent(out, 1, w);
  out += "\"events\": {";
  const std::size_t events_end = target_bytes / 3;
  for (bool first = true; out.size() < events_end; first = false) {
    if (!first) out += ',';
    const std::int64_t id = 138586341 + static_cast<std::int64_t>(r.below(100000000));
    indent(out, 2, w);
    out += '"';
    append_int(out, id);
    out += "\": {";
    indent(out, 3, w);
    out += "\"description\": null,";
    indent(out, 3, w);
    out += "\"id\": ";
    append_int(out, id);
    out += ',';
    indent(out, 3, w);
    out += "\"logo\": ";
    // 40% of events get a fixed logo path with escaped slashes; the rest get null.
    if (r.chance(40)) {
      out += "\"\\/images\\/UE0AAAAACEKo6QAAAAZDSVRN\"";
    } else {
      out += "null";
    }
    out += ',';
    indent(out, 3, w);
    out += "\"name\": \"";
    out += pick(r, kWords);
    out += ' ';
    out += pick(r, kLast);
    out += "\",";
    indent(out, 3, w);
    out += "\"subTopicIds\": [";
    const int topics = 1 + static_cast<int>(r.below(5));
    for (int t = 0; t < topics; ++t) {
      if (t) out += ',';
      indent(out, 4, w);
      append_int(out, 337184262 + r.below(100));
    }
    indent(out, 3, w);
    out += "],";
    indent(out, 3, w);
    out += "\"subjectCode\": null,";
    indent(out, 3, w);
    out += "\"subtitle\": null,";
    indent(out, 3, w);
    out += "\"topicIds\": [";
    indent(out, 4, w);
    append_int(out, 324846099 + r.below(100));
    out += ',';
    indent(out, 4, w);
    append_int(out, 107888604);
    indent(out, 3, w);
    out += "]";
    indent(out, 2, w);
    out += "}";
  }
  indent(out, 1, w);
  out += "},";
  indent(out, 1, w);
  out += "\"performances\": [";
  for (bool first = true; out.size() < target_bytes; first = false) {
    if (!first) out += ',';
    indent(out, 2, w);
    out += '{';
    indent(out, 3, w);
    out += "\"eventId\": ";
    append_int(out, 138586341 + r.below(100000000));
    out += ',';
    indent(out, 3, w);
    out += "\"id\": ";
    append_int(out, 339887544 + r.below(100000000));
    out += ',';
    indent(out, 3, w);
    out += "\"logo\": null,";
    indent(out, 3, w);
    out += "\"name\": null,";
    indent(out, 3, w);
    out += "\"prices\": [";
    const int prices = 1 + static_cast<int>(r.below(4));
    for (int p = 0; p < prices; ++p) {
      if (p) out += ',';
      indent(out, 4, w);
      out += '{';
      indent(out, 5, w);
      out += "\"amount\": ";
      // Multiples of 9025, from 9025 to 180500.
      append_int(out, 9025 * (1 + r.below(20)));
      out += ',';
      indent(out, 5, w);
      out += "\"audienceSubCategoryId\": 337100890,";
      indent(out, 5, w);
      out += "\"seatCategoryId\": ";
      append_int(out, 338937295 + r.below(1000));
      indent(out, 4, w);
      out += '}';
    }
    indent(out, 3, w);
    out += "],";
    indent(out, 3, w);
    out += "\"seatCategories\": [";
    indent(out, 4, w);
    out += '{';
    indent(out, 5, w);
    out += "\"areas\": [";
    const int areas = 1 + static_cast<int>(r.below(3));
    for (int a = 0; a < areas; ++a) {
      if (a) out += ',';
      indent(out, 6, w);
      out += "{";
      indent(out, 7, w);
      out += "\"areaId\": ";
      append_int(out, 205705993 + r.below(17));
      out += ',';
      indent(out, 7, w);
      out += "\"blockIds\": []";
      indent(out, 6, w);
      out += '}';
    }
    indent(out, 5, w);
    out += "],";
    indent(out, 5, w);
    out += "\"seatCategoryId\": ";
    append_int(out, 338937295 + r.below(1000));
    indent(out, 4, w);
    out += '}';
    indent(out, 3, w);
    out += "],";
    indent(out, 3, w);
    out += "\"seatMapImage\": null,";
    indent(out, 3, w);
    out += "\"start\": ";
    // Milliseconds: a fixed base plus 0 to 9999 whole hours of 3600000 ms.
    append_int(out, 1372701600000ll + 3600000ll * r.below(10000));
    out += ',';
    indent(out, 3, w);
    out += "\"venueCode\": \"PLEYEL_PLEYEL\"";
    indent(out, 2, w);
    out += '}';
  }
  indent(out, 1, w);
  out += "]\n}";
  return out;
}

// Points are checked against the target as well as rings, so the last ring may stop early; a ring
// otherwise has 200 to 2199 points, and every ring started has at least one. Longitudes take whole
// parts -140 to 139, latitudes -80 to 79.
std::string canada_like_json(std::size_t target_bytes, std::uint64_t seed) {
  // A GeoJSON feature collection: polygons of [longitude, latitude] pairs
  // with 15 digits after the point, one pair per line.
  std::string out;
  out.reserve(target_bytes + (64u << 10));
  Rng r(seed);
  out += "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":{\"name\":\"Canada\"},"
         "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[";
  for (bool first_ring = true; out.size() < target_bytes; first_ring = false) {
    if (!first_ring) out += ',';
    out += "[";
    const int points = 200 + static_cast<int>(r.below(2000));
    for (int i = 0; i < points && out.size() < target_bytes; ++i) {
      out += i ? ",\n[" : "\n[";
      append_fixed(out, r, 140, 15);
      out += ',';
      append_fixed(out, r, 80, 15);
      out += ']';
    }
    out += "]";
  }
  out += "]}}]}";
  return out;
}

// The four arrays fill in turn up to the quarter marks of the target; the fixed header counts
// toward the first quarter, so positions gets slightly less. The first three hold decimals,
// indices holds integers below 60000.
std::string mesh_like_json(std::size_t target_bytes, std::uint64_t seed) {
  // A 3D mesh: a few long arrays of short decimals and of integers, in
  // lines of numbers separated by ",".
  std::string out;
  out.reserve(target_bytes + (64u << 10));
  Rng r(seed);
  out += "{\n  \"batches\": [\n    {\n      \"indexRange\": [0, 10000],\n      \"usedBones\": [],\n"
         "      \"vertexRange\": [0, 5000]\n    }\n  ],\n  \"colors\": [],\n  \"morphTargets\": {},\n";
  const char* const names[] = {"positions", "normals", "tex0", "indices"};
  for (int part = 0; part < 4; ++part) {
    const std::size_t part_end = target_bytes * static_cast<std::size_t>(part + 1) / 4;
    out += "  \"";
    out += names[part];
    out += "\": [";
    for (std::size_t i = 0; out.size() < part_end; ++i) {
      if (i) out += ',';
      // Twelve values per line: a break and four spaces precede values 0, 12, 24 and so on.
      if (i % 12 == 0) out += "\n    ";
      if (part == 3) {
        append_int(out, r.below(60000));
      } else {
        // v in [-1000000, 999999] becomes a sign, a whole part and six fraction digits. Adding
        // 1000000 to the remainder makes a seven-digit number whose leading 1 is skipped: v =
        // -1234 gives 1001234, written as -0.001234.
        std::int64_t v = static_cast<std::int64_t>(r.below(2000000)) - 1000000;
        if (v < 0) out += '-';
        append_int(out, (v < 0 ? -v : v) / 1000000);
        out += '.';
        char buf[16];
        auto res = std::to_chars(buf, buf + sizeof buf, (v < 0 ? -v : v) % 1000000 + 1000000);
        out.append(buf + 1, res.ptr);  // six digits, leading zeros kept
      }
    }
    out += part == 3 ? "\n  ]\n" : "\n  ],\n";
  }
  out += "}";
  return out;
}

// A quarter of the values have whole part -1 or 0 and 16 fraction digits, a quarter have a
// 13-digit fraction and an exponent from -20 to 19, and half have whole part -100 to 99 and 15
// fraction digits.
std::string numbers_like_json(std::size_t target_bytes, std::uint64_t seed) {
  // One flat array of doubles with 17 significant digits, one per line.
  std::string out;
  out.reserve(target_bytes + 64);
  Rng r(seed);
  out += '[';
  for (bool first = true; out.size() < target_bytes; first = false) {
    out += first ? "\n" : ",\n";
    switch (r.below(4)) {
      case 0:
        append_fixed(out, r, 1, 16);
        break;
      case 1:
        append_fixed(out, r, 1000, 13);
        out += 'e';
        append_int(out, static_cast<std::int64_t>(r.below(40)) - 20);
        break;
      default:
        append_fixed(out, r, 100, 15);
    }
  }
  out += "\n]";
  return out;
}

namespace {

// `digits` lowercase hex characters, one draw each.
std::string hex(Rng& r, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[r.below(16)];
  return s;
}

}  // namespace

// Always 34 events, so the size varies only with drawn lengths; events 0, 3, 6 and so on are
// CreateEvent, the rest PushEvent. Login and repository names are drawn first and reused in the
// event's URLs and emails.
std::string events_like_json(std::uint64_t seed) {
  std::string out;
  Rng r(seed);
  Writer w(out, true);
  w.open('[');
  for (int e = 0; e < 34; ++e) {
    const std::string login = std::string(pick(r, kFirst)) + "-" + std::to_string(r.below(10000));
    const std::string repo = login + "/" + pick(r, kWords) + "-" + pick(r, kWords);
    w.element();
    w.open('{');
    w.key("id");
    // String ids 17 apart from a fixed start, so they ascend and never repeat.
    w.str(std::to_string(2489651045ull + static_cast<unsigned>(e) * 17));
    w.key("type");
    w.str(e % 3 ? "PushEvent" : "CreateEvent");
    w.key("actor");
    w.open('{');
    w.key("id");
    w.integer(r.below(10000000));
    w.key("login");
    w.str(login);
    w.key("gravatar_id");
    w.str(hex(r, 32));
    w.key("url");
    w.str("https://api.github.com/users/" + login);
    w.key("avatar_url");
    w.str("https://avatars.githubusercontent.com/u/" + std::to_string(r.below(10000000)) + "?");
    w.close('}');
    w.key("repo");
    w.open('{');
    w.key("id");
    w.integer(r.below(30000000));
    w.key("name");
    w.str(repo);
    w.key("url");
    w.str("https://api.github.com/repos/" + repo);
    w.close('}');
    w.key("payload");
    w.open('{');
    w.key("push_id");
    w.integer(536863970 + e);
    w.key("size");
    // Drawn once and written as size before the loop uses it, so size always equals the number of
    // commits.
    const std::uint32_t commits = 1 + r.below(3);
    w.integer(commits);
    w.key("ref");
    w.str("refs/heads/master");
    w.key("head");
    w.str(hex(r, 40));
    w.key("before");
    w.str(hex(r, 40));
    w.key("commits");
    w.open('[');
    for (std::uint32_t c = 0; c < commits; ++c) {
      w.element();
      w.open('{');
      w.key("sha");
      w.str(hex(r, 40));
      w.key("author");
      w.open('{');
      w.key("email");
      w.str(login + "@example.com");
      w.key("name");
      w.str(std::string(pick(r, kFirst)) + " " + pick(r, kLast));
      w.close('}');
      w.key("message");
      std::string m;
      // Commit messages of 10 to 49 words are the longest strings and carry the escapes.
      sentence(r, m, 10 + static_cast<int>(r.below(40)));
      w.str(m);
      w.key("distinct");
      w.raw(r.chance(80) ? "true" : "false");
      w.key("url");
      w.str("https://api.github.com/repos/" + repo + "/commits/" + hex(r, 40));
      w.close('}');
    }
    w.close(']');
    w.close('}');
    w.key("public");
    w.raw("true");
    w.key("created_at");
    w.str("2026-01-01T15:0" + std::to_string(e % 10) + ":2" + std::to_string(r.below(10)) + "Z");
    w.close('}');
  }
  w.close(']');
  out += '\n';
  return out;
}

// A mostly fixed object around exactly 1210 jobs; only names, their optional suffix and colours
// are drawn, and names can repeat.
std::string builds_like_json(std::uint64_t seed) {
  std::string out;
  Rng r(seed);
  Writer w(out, true);
  w.open('{');
  w.key("assignedLabels");
  w.open('[');
  w.element();
  w.open('{');
  w.close('}');
  w.close(']');
  w.key("mode");
  w.str("EXCLUSIVE");
  w.key("nodeDescription");
  w.str("the master build node");
  w.key("nodeName");
  w.str("");
  w.key("numExecutors");
  w.integer(0);
  w.key("description");
  w.raw("null");
  w.key("jobs");
  w.open('[');
  static const char* const kColours[] = {"blue", "red", "yellow", "disabled", "aborted", "blue_anime"};
  for (int j = 0; j < 1210; ++j) {
    std::string name = std::string(pick(r, kWords)) + "-" + pick(r, kWords);
    // 40% of names get a numeric suffix of 0 to 99, which also appears in the job URL.
    if (r.chance(40)) name += "-" + std::to_string(r.below(100));
    w.element();
    w.open('{');
    w.key("name");
    w.str(name);
    w.key("url");
    w.str("http://builds.example.org/job/" + name + "/");
    w.key("color");
    w.str(pick(r, kColours));
    w.close('}');
  }
  w.close(']');
  w.key("overallLoad");
  w.open('{');
  w.close('}');
  w.key("primaryView");
  w.open('{');
  w.key("name");
  w.str("All");
  w.key("url");
  w.str("http://builds.example.org/");
  w.close('}');
  w.key("quietingDown");
  w.raw("false");
  w.key("slaveAgentPort");
  w.integer(0);
  w.key("useCrumbs");
  w.raw("true");
  w.key("useSecurity");
  w.raw("true");
  w.close('}');
  out += '\n';
  return out;
}

// Exactly 40 instruments, each with six settings, an envelope of 6 to 15 points whose frames rise
// by 8 from 0, and one to three sample tables of 40 to 99 values in [-128, 127].
std::string instruments_like_json(std::uint64_t seed) {
  std::string out;
  Rng r(seed);
  Writer w(out, true);
  w.open('{');
  w.key("version");
  w.integer(3);
  w.key("instruments");
  w.open('[');
  for (int i = 0; i < 40; ++i) {
    w.element();
    w.open('{');
    w.key("name");
    w.str(std::string(pick(r, kWords)) + " " + std::to_string(i));
    w.key("type");
    w.integer(r.below(4));
    w.key("settings");
    w.open('{');
    // The list fixes key order, and each key consumes one draw in that order.
    for (const char* k : {"volume", "panning", "fadeout", "vibrato_depth", "vibrato_rate", "sustain"}) {
      w.key(k);
      w.integer(r.below(256));
    }
    w.key("loop");
    w.raw(r.chance(50) ? "true" : "false");
    w.close('}');
    w.key("envelope");
    w.open('[');
    for (std::uint32_t p = 0, n = 6 + r.below(10); p < n; ++p) {
      w.element();
      w.open('{');
      w.key("frame");
      w.integer(p * 8);
      w.key("value");
      w.integer(r.below(64));
      w.close('}');
    }
    w.close(']');
    w.key("samples");
    w.open('[');
    for (std::uint32_t s = 0, n = 1 + r.below(3); s < n; ++s) {
      w.element();
      w.open('{');
      w.key("length");
      w.integer(r.below(100000));
      w.key("data");
      w.open('[');
      for (std::uint32_t d = 0, m = 40 + r.below(60); d < m; ++d) {
        w.element();
        w.integer(static_cast<std::int64_t>(r.below(256)) - 128);
      }
      w.close(']');
      w.close('}');
    }
    w.close(']');
    w.close('}');
  }
  w.close(']');
  w.close('}');
  out += '\n';
  return out;
}

// Only a whole base-10 number above zero replaces the default: 64 gives 64 << 20 = 67108864 bytes,
// while 64MB, 0 or an empty value fall back to `default_mib`.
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

// The name is appended as given, so a name with a slash needs that subdirectory to exist, or fopen
// fails and this throws; an existing file is truncated.
std::string write_temp_file(std::string_view data, std::string_view file_name) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  path += '/';
  path += file_name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The file is closed even after a short write, and a failing close counts as an error too, since
  // buffered data may only reach the file there.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace bench
