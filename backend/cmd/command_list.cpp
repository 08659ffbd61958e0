// Writes the command table's names and argument keys to a file, for the
// page's test that checks its command client against the backend:
//   [{"name":"open_document","keys":["path"],"optional":[]}, ...]
#include <cstdio>
#include <fstream>

#include "backend/commands/commands.hpp"
#include "backend/protocol/json_out.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
    return 2;
  }
  backend::JsonOut out;
  out.begin_array();
  for (const backend::Command& c : backend::command_table()) {
    out.begin_object().key("name").string(c.name);
    for (bool optional : {false, true}) {
      out.key(optional ? "optional" : "keys").begin_array();
      for (std::size_t i = 0; i < c.key_count(); ++i)
        if (backend::Command::is_optional(c.keys[i]) == optional) out.string(backend::Command::bare(c.keys[i]));
      out.end_array();
    }
    out.end_object();
  }
  out.end_array();
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str() << '\n';
  return file.good() ? 0 : 1;
}
