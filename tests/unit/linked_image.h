// The linked protected-mode image as the build leaves it, for the tests that
// run its machine code: its bytes and its symbol table (nm output).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> file_bytes(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct image_symbol {
  uint64_t value;
  std::string kind, name;
};

inline std::vector<image_symbol> image_symbol_list(const char* syms_path) {
  std::vector<image_symbol> out;
  std::ifstream f(syms_path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string value, kind, name;
    if (in >> value >> kind >> name) out.push_back({std::stoull(value, nullptr, 16), kind, name});
  }
  return out;
}

inline std::map<std::string, uint64_t> image_symbols(const char* syms_path) {
  std::map<std::string, uint64_t> syms;
  for (const image_symbol& s : image_symbol_list(syms_path)) syms[s.name] = s.value;
  return syms;
}
