// Built once per implementation (STREAM_COUNT_NAME names its function); see
// stream_count.hpp.
#include <simdjson.h>

#include <cstddef>

#define STREAM_COUNT_CAT2(a, b) a##b
#define STREAM_COUNT_CAT(a, b) STREAM_COUNT_CAT2(a, b)
#define STREAM_COUNT_STR2(a) #a
#define STREAM_COUNT_STR(a) STREAM_COUNT_STR2(a)

namespace bench {

long long STREAM_COUNT_CAT(stream_count_, STREAM_COUNT_NAME)(const char* text, std::size_t size) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document_stream stream;
  if (parser.iterate_many(text, size, simdjson::dom::DEFAULT_BATCH_SIZE)
          .get(stream) != simdjson::SUCCESS)
    return -1;
  long long records = 0;
  for (auto doc : stream) {
    __asm__ volatile("" : : "r"(&doc) : "memory");  // as benchmark::DoNotOptimize
    ++records;
  }
  return records;
}

// The implementation this copy's on-demand front end was compiled for.
const char* STREAM_COUNT_CAT(stream_count_name_, STREAM_COUNT_NAME)() {
  return STREAM_COUNT_STR(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

}  // namespace bench
