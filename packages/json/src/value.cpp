// Placeholder translation unit; the reader and writers live here.
#include "tjson/value.hpp"
