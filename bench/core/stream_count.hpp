// simdjson's on-demand iterate_many counting the records of a JSON Lines
// text, built once for each of simdjson's x86-64 implementations.
//
// simdjson picks its DOM parser's implementation at run time, but its
// on-demand front end (iterate_many's document walk) is compiled into the
// caller for the implementation the caller's compiler flags allow: without
// flags that is the portable "fallback" one. A user of the on-demand API on
// this machine compiles it for the processor, so stream_count.cpp is built
// once per implementation with that implementation's flags, and the
// benchmark runs the one matching simdjson's own run-time choice.
#pragma once

#include <cstddef>

namespace bench {

// The records of `text` (`size` bytes followed by simdjson's padding of
// readable bytes, as in a simdjson::padded_string), or -1 when iterate_many
// fails.
using StreamCount = long long (*)(const char* text, std::size_t size);

struct StreamCounter {
  StreamCount count;
  const char* name;  // the implementation the on-demand front end was built for
};

// The counter for simdjson's active implementation (its run-time choice on
// this processor), or the portable one.
StreamCounter stream_counter();

}  // namespace bench
