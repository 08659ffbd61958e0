// The Tessary window program. Reads no command line and no environment of its own.
#include "run_app.hpp"

int main() { tessary::run_app(); }
