// tavro-vocabulary: writes the page's vocabulary module from the program's tables.
//   tavro-vocabulary FILE            writes FILE
//   tavro-vocabulary --check FILE    exits 1, saying so, when FILE is not what it would write
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bridge/vocabulary.hpp"

int main(int argc, char** argv) {
  const std::string module = tavro::vocabulary_module();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream current;
    current << in.rdbuf();
    if (current.str() == module) return 0;
    std::cerr << "tavro-vocabulary: " << argv[2]
              << " is not what the program's tables give; rewrite it with\n"
                 "  cmake --build --preset debug --target vocabulary\n";
    return 1;
  }
  if (argc != 2) {
    std::cerr << "usage: tavro-vocabulary FILE | tavro-vocabulary --check FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << module;
  out.close();
  if (!out) {
    std::cerr << "tavro-vocabulary: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
